// Processor time of the BBP check's sum on one thread, for each kernel set
// the processor runs, at the positions that -V uses for given digit counts
// (hex digit 16 (prec - 7) + 1 for a result of prec limbs).
//
//   bench_bbp [n_digits ...]      (default: 1000000 10000000)
//
// Prints, per digit count and kernel set, the position, the seconds of
// processor time and the nanoseconds per term, and the sum itself, which
// must be the same for every set.
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "limbs/limbs.h"

static double cpu_s() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

int main(int argc, char **argv) {
  std::vector<long long> sizes;
  for (int i = 1; i < argc; i++) sizes.push_back(atoll(argv[i]));
  if (sizes.empty()) sizes = {1000000, 10000000};
  const struct {
    mp_bbp_kernels kind;
    const char *name;
  } sets[] = {{MP_BBP_KERNELS_PORTABLE, "portable"},
              {MP_BBP_KERNELS_AVX2, "avx2"},
              {MP_BBP_KERNELS_AVX512, "avx512"}};
  for (long long n : sizes) {
    // The driver's precision before its small adjustment, and its window.
    long long prec = (long long)ceil(n / 19.265919722494797) + 1;
    uint64_t d = 16 * (uint64_t)(prec - 7);
    for (auto &s : sets) {
      if (!mp_bbp_set_kernels(s.kind)) continue;
      double t0 = cpu_s();
      mp_bbp_frac f = mp_bbp_add(mp_bbp_main(d, 0, d), mp_bbp_tail(d));
      double t = cpu_s() - t0;
      printf("%12lld digits  d=%-11llu %-8s %8.3f s  %6.1f ns/term  "
             "%016llx%016llx\n",
             n, (unsigned long long)d, s.name, t, t * 1e9 / (double)d,
             (unsigned long long)f.hi, (unsigned long long)f.lo);
      fflush(stdout);
    }
  }
  return 0;
}
