// NTT products against GMP: for each operand length n (limbs), the time of
// one n x n product by mpz_mul and by vexa's ntt_mul on one and on two
// threads (and for each of this processor's kernel sets with --kernels), the
// ratio vexa / GMP and the NTT's nanoseconds per product limb.  Every
// product is compared with GMP's before its time is reported.
//
//   bench_ntt [--kernels] [--threads=1,2] n...     (default n: 1M 4M 16M)
#include <gmp.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "products/products.h"
#include "threads/threads.h"

namespace {

double now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec * 1e-6;
}

double time_gmp(const std::vector<mp_limb> &a, const std::vector<mp_limb> &b,
                std::vector<mp_limb> *r) {
  mpz_t x, y, z;
  mpz_inits(x, y, z, nullptr);
  mpz_import(x, a.size(), -1, 8, 0, 0, a.data());
  mpz_import(y, b.size(), -1, 8, 0, 0, b.data());
  double t0 = now();
  mpz_mul(z, x, y);
  double t = now() - t0;
  r->assign(a.size() + b.size(), 0);
  size_t cnt = 0;
  mpz_export(r->data(), &cnt, -1, 8, 0, 0, z);
  mpz_clears(x, y, z, nullptr);
  return t;
}

double time_ntt(const std::vector<mp_limb> &a, const std::vector<mp_limb> &b,
                const std::vector<mp_limb> &ref) {
  int64_t n = (int64_t)a.size(), nr = 2 * n;
  mp_table ta, tb, r;
  mpt_init(&ta);
  mpt_init(&tb);
  mpt_init(&r);
  mpt_resize(&ta, n, MP_PLACE_RAM);
  mpt_resize(&tb, n, MP_PLACE_RAM);
  memcpy(ta.limbs, a.data(), 8 * n);
  memcpy(tb.limbs, b.data(), 8 * n);
  double t0 = now();
  ntt_mul(&r, nr, &ta, 0, n, &tb, 0, n, 0, MP_MUL_FULL, fft_product_threads());
  double t = now() - t0;
  if (memcmp(r.limbs, ref.data(), 8 * nr) != 0) {
    fprintf(stderr, "bench_ntt: NTT product of %ld limbs differs from GMP's\n", (long)n);
    exit(1);
  }
  mpt_clear(&ta);
  mpt_clear(&tb);
  mpt_clear(&r);
  return t;
}

}  // namespace

int main(int argc, char **argv) {
  bool all_kernels = false;
  std::vector<int> threads = {1, 2};
  std::vector<int64_t> sizes;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--kernels")) all_kernels = true;
    else if (!strncmp(argv[i], "--threads=", 10)) {
      threads.clear();
      for (char *p = argv[i] + 10; *p;) {
        threads.push_back((int)strtol(p, &p, 10));
        if (*p == ',') p++;
      }
    } else sizes.push_back(atoll(argv[i]));
  }
  if (sizes.empty()) sizes = {1 << 20, 4 << 20, 16 << 20};
  int max_threads = 1;
  for (int t : threads) max_threads = t > max_threads ? t : max_threads;
  thread_pool_init(max_threads);
  mp_settings settings = mp_settings_for(-1);
  mp_init(&settings);
  std::vector<ntt_kernel_set> sets = {ntt_get_kernels()};
  if (all_kernels) {
    sets.clear();
    for (int s = NTT_KERNELS_COUNT - 1; s >= 0; s--)
      if (ntt_kernels_available((ntt_kernel_set)s)) sets.push_back((ntt_kernel_set)s);
  }
  printf("%10s %9s %3s %9s %8s %10s %9s\n", "limbs", "kernels", "T", "gmp s",
         "ntt s", "ntt/gmp", "ns/limb");
  std::mt19937_64 rng(12345);
  for (int64_t n : sizes) {
    std::vector<mp_limb> a(n), b(n), ref;
    for (auto &x : a) x = rng();
    for (auto &x : b) x = rng();
    double tg = time_gmp(a, b, &ref);
    for (ntt_kernel_set s : sets) {
      ntt_set_kernels(s);
      for (int t : threads) {
        fft_set_nb_threads(t);
        double tn = time_ntt(a, b, ref);
        printf("%10ld %9s %3d %9.3f %8.3f %10.3f %9.1f\n", (long)n,
               ntt_kernels_name(s), t, tg, tn, tn / tg, tn * 1e9 / (2.0 * n));
        fflush(stdout);
      }
    }
  }
  return 0;
}
