// Times large products: vexa's FFT front end (each kernel set on one thread,
// and the widest set with its steps on two pool workers) next to GMP's
// mpz_mul on the same operands, and prints the ratios (vexa / GMP; below 1
// means vexa is faster).  Each figure is the best of a few repetitions, the
// GMP product timed between vexa's so that both see the same load.
//
//   bench_fft [limbs ...]        (default: 1000000; operands of equal length)
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <gmp.h>

#include "fftmul/fft_kernels.h"
#include "products/products.h"
#include "numbers/numbers.h"
#include "threads/threads.h"

namespace {

double now() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec * 1e-6;
}

constexpr int REPS = 3;

double time_vexa(mp_table *a, mp_table *b, int64_t n) {
  double best = 1e30;
  for (int rep = 0; rep < REPS; rep++) {
    mp_table r;
    mpt_init(&r);
    double t0 = now();
    fft_mul_tab(&r, 2 * n, a, 0, n, b, 0, n, 0, MP_MUL_FULL);
    double t = now() - t0;
    mpt_clear(&r);
    if (t < best) best = t;
  }
  return best;
}

double time_gmp(mpz_t x, mpz_t y) {
  double best = 1e30;
  mpz_t z;
  mpz_init(z);
  for (int rep = 0; rep < REPS; rep++) {
    double t0 = now();
    mpz_mul(z, x, y);
    double t = now() - t0;
    if (t < best) best = t;
  }
  mpz_clear(z);
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<int64_t> sizes;
  for (int i = 1; i < argc; i++) sizes.push_back(atoll(argv[i]));
  if (sizes.empty()) sizes.push_back(1000000);
  mp_settings settings = mp_settings_for(-1);
  mp_init(&settings);
  thread_pool_init(2);
  struct Set {
    fft_kernel_kind kind;
    const char *name;
  } sets[] = {{FFT_KERNELS_PORTABLE, "portable"},
              {FFT_KERNELS_AVX2, "avx2"},
              {FFT_KERNELS_AVX512, "avx512"}};
  printf("%10s %-10s %7s %9s %9s %9s\n", "limbs", "kernels", "threads",
         "vexa s", "GMP s", "vexa/GMP");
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
    mpz_t x, y;
    mpz_init(x);
    mpz_init(y);
    mpz_import(x, n, -1, 8, 0, 0, a.limbs);
    mpz_import(y, n, -1, 8, 0, 0, b.limbs);
    for (const Set &s : sets) {
      if (!fft_set_kernels(s.kind)) {
        printf("%10ld %-10s %7s %9s\n", (long)n, s.name, "-", "unsupported");
        continue;
      }
      for (int threads : {1, 2}) {
        fft_set_nb_threads(threads);
        double tv = time_vexa(&a, &b, n);
        double tg = time_gmp(x, y);
        printf("%10ld %-10s %7d %9.3f %9.3f %9.2f\n", (long)n, s.name, threads,
               tv, tg, tv / tg);
        fflush(stdout);
      }
    }
    mpz_clear(x);
    mpz_clear(y);
    mpt_clear(&a);
    mpt_clear(&b);
  }
  fft_set_kernels(FFT_KERNELS_AUTO);
  fft_print_stats();
  return 0;
}
