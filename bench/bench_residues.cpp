// The residue pair of the product checks (mp_mod_residues) per kernel set,
// in GB/s of operand read, against a plain read of the same limbs (a sum
// with four accumulators) and the single residues modulo 2^64 - 1 and
// 2^61 - 1 (mp_mod1).
// Thread CPU time, the best of several rounds in which the contenders take
// turns, so that all see the same load of a shared machine.  The operand
// starts one limb past a cache line, as a range of a table may.
//
//   bench_residues [-r rounds] [limbs ...]   default 300 1000 10000 100000
//                                            1000000 4000000
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "limbs/limbs.h"

namespace {

double cpu_now() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Keeps the compiler from dropping a result.
volatile mp_limb sink;

__attribute__((noinline)) mp_limb plain_read(const mp_limb *a, int64_t n) {
  mp_limb s[4] = {0, 0, 0, 0};
  int64_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (int k = 0; k < 4; k++) s[k] += a[i + k];
  for (; i < n; i++) s[0] += a[i];
  return s[0] + s[1] + s[2] + s[3];
}

struct contender {
  const char *name;
  std::function<void(const mp_limb *, int64_t)> run;
  double best;
  int64_t reps;
};

}  // namespace

int main(int argc, char **argv) {
  int rounds = 7, opt;
  while ((opt = getopt(argc, argv, "r:")) != -1) {
    if (opt == 'r') {
      rounds = atoi(optarg);
    } else {
      fprintf(stderr, "usage: bench_residues [-r rounds] [limbs ...]\n");
      return 1;
    }
  }
  std::vector<int64_t> sizes;
  for (int i = optind; i < argc; i++) sizes.push_back(atoll(argv[i]));
  if (sizes.empty()) sizes = {300, 1000, 10000, 100000, 1000000, 4000000};

  std::vector<contender> cs;
  cs.push_back({"read", [](const mp_limb *a, int64_t n) {
                  sink = plain_read(a, n);
                }, 0, 0});
  cs.push_back({"mod1 2^64-1", [](const mp_limb *a, int64_t n) {
                  sink = mp_mod1(a, n, ~(mp_limb)0, 0);
                }, 0, 0});
  cs.push_back({"mod1 2^61-1", [](const mp_limb *a, int64_t n) {
                  sink = mp_mod1(a, n, MP_P61, 0);
                }, 0, 0});
  struct { const char *name; mp_residue_kernels kind; } sets[] = {
      {"portable", MP_RESIDUE_KERNELS_PORTABLE},
      {"avx2", MP_RESIDUE_KERNELS_AVX2},
      {"avx512", MP_RESIDUE_KERNELS_AVX512},
  };
  for (auto &s : sets) {
    if (!mp_residue_kernels_supported(s.kind)) continue;
    mp_residue_kernels kind = s.kind;
    cs.push_back({s.name, [kind](const mp_limb *a, int64_t n) {
                    mp_residue_set_kernels(kind);
                    mp_residues r = {0, 0};
                    mp_mod_residues(a, n, &r);
                    sink = r.m61 ^ r.m64;
                  }, 0, 0});
  }

  printf("GB/s of operand read (best of %d rounds)\n%10s %9s", rounds,
         "limbs", "MB");
  for (const contender &c : cs) printf(" %12s", c.name);
  printf("\n");
  for (int64_t n : sizes) {
    std::vector<mp_limb> buf(n + 16);
    std::mt19937_64 rng(n);
    for (mp_limb &x : buf) x = rng();
    mp_limb *a = (mp_limb *)(((uintptr_t)buf.data() + 63) & ~(uintptr_t)63) + 1;
    // Every kernel set gives the same residues.
    mp_residues want = {0, 0};
    bool same = true;
    for (auto &s : sets) {
      if (!mp_residue_set_kernels(s.kind)) continue;
      mp_residues r = {0, 0};
      mp_mod_residues(a, n, &r);
      if (s.kind == MP_RESIDUE_KERNELS_PORTABLE) want = r;
      same = same && r.m61 == want.m61 && r.m64 == want.m64;
    }
    for (contender &c : cs) {
      double t0 = cpu_now();
      c.run(a, n);
      double t = cpu_now() - t0;
      c.reps = t > 0 ? (int64_t)(0.01 / t) + 1 : 1000;
      c.best = 1e30;
    }
    for (int round = 0; round < rounds; round++)
      for (contender &c : cs) {
        double t0 = cpu_now();
        for (int64_t i = 0; i < c.reps; i++) c.run(a, n);
        double t = (cpu_now() - t0) / c.reps;
        if (t < c.best) c.best = t;
      }
    printf("%10ld %9.3f", (long)n, 8e-6 * n);
    for (const contender &c : cs) printf(" %12.2f", 8e-9 * n / c.best);
    printf("%s\n", same ? "" : "  KERNELS DISAGREE");
    fflush(stdout);
    if (!same) return 1;
  }
  mp_residue_set_kernels(MP_RESIDUE_KERNELS_AUTO);
  return 0;
}
