// One FFT product on one thread against GMP's mpn_mul (or mpn_sqr), as
// thread CPU time: the best of several rounds, vexa's product and GMP's
// taken in turn so that both see the same load of a shared machine.  Prints
// the ratio vexa / GMP (below 1: vexa is faster).
//
//   bench_fft_product [-r rounds] [-s] [-n] [-w] [-k set] [limbs ...]
//     default sizes 1000000 4000000; -s: squares; -n: vexa only (profiles);
//     -k portable|avx2|avx512: that kernel set instead of the widest;
//     -w: the cost of the self-check of wrapped products instead (cyclic and
//     negacyclic products of n limbs with and without their verdict)
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <gmp.h>

#include <cstring>

#include "fftmul/fft_kernels.h"
#include "fftmul/fftmul.h"
#include "numbers/numbers.h"
#include "threads/threads.h"

namespace {

double cpu_now() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// User time alone: the kernel's zeroing of fresh pages (system time) is
// the allocator's share, shown apart.  (Counted in ticks: for products of
// a few milliseconds only the thread's CPU time is precise.)
double user_now() {
  rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6;
}

// Wrapped products of n x n limbs modulo B^n' -/+ 1 with and without
// their self-check (the verdict), and the check's share of the time.
int bench_checks(const std::vector<int64_t> &sizes, int rounds) {
  printf("%10s %11s %9s %9s %7s %s\n", "limbs", "kind", "plain s",
         "checked s", "check", "verdict");
  for (int64_t n : sizes) {
    std::mt19937_64 rng(n);
    mp_table a, b;
    mpt_init(&a);
    mpt_init(&b);
    mpt_new_ram(&a, n);
    mpt_new_ram(&b, n);
    for (int64_t i = 0; i < n; i++) {
      a.limbs[i] = rng();
      b.limbs[i] = rng();
    }
    for (mp_mul_kind kind : {MP_MUL_CYCLIC, MP_MUL_NEGACYCLIC}) {
      double best[2] = {1e30, 1e30};
      mp_mul_verdict v = MP_MUL_UNCHECKED;
      for (int round = 0; round < rounds; round++)
        for (int checked = 0; checked < 2; checked++) {
          mp_table r;
          mpt_init(&r);
          double t0 = cpu_now();
          fft_mul(&r, n, &a, 0, n, &b, 0, n, 0, kind, fft_product_threads(),
                  checked ? &v : nullptr);
          double t = cpu_now() - t0;
          mpt_clear(&r);
          if (t < best[checked]) best[checked] = t;
        }
      printf("%10ld %11s %9.4f %9.4f %6.1f%% %s\n", (long)n,
             kind == MP_MUL_CYCLIC ? "cyclic" : "negacyclic", best[0], best[1],
             100.0 * (best[1] - best[0]) / best[0],
             v == MP_MUL_PASSED ? "passed" : "NOT PASSED");
      fflush(stdout);
    }
    mpt_clear(&a);
    mpt_clear(&b);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = 5;
  bool square = false, gmp = true, wrapped = false;
  fft_kernel_kind kernels = FFT_KERNELS_AUTO;
  int opt;
  while ((opt = getopt(argc, argv, "r:snwk:")) != -1) {
    if (opt == 'r') rounds = atoi(optarg);
    else if (opt == 'k' && !strcmp(optarg, "portable")) kernels = FFT_KERNELS_PORTABLE;
    else if (opt == 'k' && !strcmp(optarg, "avx2")) kernels = FFT_KERNELS_AVX2;
    else if (opt == 'k' && !strcmp(optarg, "avx512")) kernels = FFT_KERNELS_AVX512;
    else if (opt == 's') square = true;
    else if (opt == 'n') gmp = false;
    else if (opt == 'w') wrapped = true;
    else {
      fprintf(stderr, "usage: bench_fft_product [-r rounds] [-s] [-n] [-w] "
                      "[-k portable|avx2|avx512] [limbs ...]\n");
      return 1;
    }
  }
  std::vector<int64_t> sizes;
  for (int i = optind; i < argc; i++) sizes.push_back(atoll(argv[i]));
  if (sizes.empty()) sizes = {1000000, 4000000};
  mp_settings settings = mp_settings_for(-1);
  mp_init(&settings);
  fft_set_nb_threads(1);
  if (!fft_set_kernels(kernels)) {
    fprintf(stderr, "bench_fft_product: kernel set not supported here\n");
    return 1;
  }
  if (wrapped) return bench_checks(sizes, rounds);
  printf("%10s %6s %9s %9s %9s %9s %9s\n", "limbs", "kind", "vexa s",
         "GMP s", "vexa/GMP", "vexa usr", "GMP usr");
  for (int64_t n : sizes) {
    std::mt19937_64 rng(n);
    mp_table a, b;
    mpt_init(&a);
    mpt_init(&b);
    mpt_new_ram(&a, n);
    mpt_new_ram(&b, n);
    for (int64_t i = 0; i < n; i++) {
      a.limbs[i] = rng();
      b.limbs[i] = rng();
    }
    mp_table *bb = square ? &a : &b;
    std::vector<mp_limb_t> z(2 * n);
    double best_v = 1e30, best_g = 1e30, best_vu = 1e30, best_gu = 1e30;
    bool same = true;
    for (int round = 0; round < rounds; round++) {
      mp_table r;
      mpt_init(&r);
      double u0 = user_now(), t0 = cpu_now();
      fft_mul(&r, 2 * n, &a, 0, n, bb, 0, n, 0, MP_MUL_FULL,
              fft_product_threads());
      double tv = cpu_now() - t0, tvu = user_now() - u0;
      u0 = user_now();
      t0 = cpu_now();
      if (!gmp)
        ;
      else if (square)
        mpn_sqr(z.data(), (const mp_limb_t *)a.limbs, n);
      else
        mpn_mul(z.data(), (const mp_limb_t *)a.limbs, n,
                (const mp_limb_t *)b.limbs, n);
      double tg = cpu_now() - t0, tgu = user_now() - u0;
      if (round == 0 && gmp)
        for (int64_t i = 0; i < 2 * n; i++)
          if (r.limbs[i] != z[i]) same = false;
      mpt_clear(&r);
      if (tv < best_v) best_v = tv;
      if (tg < best_g) best_g = tg;
      if (tvu < best_vu) best_vu = tvu;
      if (tgu < best_gu) best_gu = tgu;
    }
    printf("%10ld %6s %9.4f %9.4f %9.3f %9.4f %9.4f%s\n", (long)n,
           square ? "square" : "mul", best_v, best_g, best_v / best_g, best_vu,
           best_gu, same ? "" : "  WRONG PRODUCT");
    fflush(stdout);
    mpt_clear(&a);
    mpt_clear(&b);
    if (!same) return 1;
  }
  return 0;
}
