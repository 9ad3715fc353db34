// The transform engine against a direct DFT in long double, once per kernel
// set: plans (factorisation, digit reversal), every radix kernel as first
// stage and as twiddle stage, round trips, roots, the packed-real product
// and the two-level steps.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "fft_test_util.h"
#include "fftmul/fft_engine.h"
#include "products/products.h"

namespace {

typedef std::complex<long double> cld;

std::vector<double> random_points(std::mt19937_64 &rng, int64_t n) {
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  std::vector<double> v(2 * n);
  for (auto &x : v) x = d(rng);
  return v;
}

// X[f] = sum x[t] e^(sign 2 pi i t f / n), directly.
std::vector<cld> direct_dft(const std::vector<double> &x, int64_t n, int sign) {
  std::vector<cld> X(n), w(n);
  const long double two_pi = 2 * 3.14159265358979323846264338327950288L;
  for (int64_t q = 0; q < n; q++) {
    long double a = sign * two_pi * (long double)q / n;
    w[q] = cld(cosl(a), sinl(a));
  }
  for (int64_t f = 0; f < n; f++) {
    cld s = 0;
    for (int64_t t = 0; t < n; t++)
      s += cld(x[2 * t], x[2 * t + 1]) * w[(t * f) % n];
    X[f] = s;
  }
  return X;
}

class FftEngine : public KernelSetTest {};

struct PlanDeleter {
  void operator()(fft_plan *p) const { fft_plan_free(p); }
};
typedef std::unique_ptr<fft_plan, PlanDeleter> plan_ptr;

TEST(FftPlan, FactorisationAndDigitReversal) {
  struct Case {
    int64_t n;
    std::vector<int> radices;
  } cases[] = {{8, {8}},           {16, {2, 8}},       {384, {2, 8, 8, 3}},
               {32, {4, 8}},       {64, {8, 8}},       {105, {3, 5, 7}},
               {2 * 7, {2, 7}},    {4 * 9, {4, 3, 3}}, {1, {}}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.n);
    plan_ptr p(fft_plan_new(c.n));
    ASSERT_TRUE(p);
    ASSERT_EQ(p->nf, (int)c.radices.size());
    for (int s = 0; s < p->nf; s++) EXPECT_EQ(p->radix[s], c.radices[s]);
  }
  plan_ptr p8(fft_plan_new(8));
  for (int i = 0; i < 8; i++) EXPECT_EQ(p8->perm[i], (uint32_t)i);
  // N = 16 = 2 * 8: position 2q + k holds X[q + 8k].
  plan_ptr p16(fft_plan_new(16));
  for (int q = 0; q < 8; q++)
    for (int k = 0; k < 2; k++) EXPECT_EQ(p16->perm[q + 8 * k], (uint32_t)(2 * q + k));
  for (int64_t n : {11, 13, 22, 64 * 11, 0})
    EXPECT_EQ(fft_plan_new(n), nullptr) << n;
}

// Lengths that put every radix at stage 0 and at a twiddle stage.
const int64_t kLengths[] = {2,   3,   4,   5,   7,   8,    16,  32,  6,
                            10,  14,  12,  20,  28,  40,   56,  24,  9,
                            15,  21,  25,  35,  49,  27,   45,  63,  125,
                            343, 384, 840, 1000, 2 * 343};

TEST_P(FftEngine, ForwardAndInverseMatchTheDirectDft) {
  std::mt19937_64 rng(701);
  for (int64_t n : kLengths) {
    SCOPED_TRACE(::testing::Message() << "n=" << n);
    plan_ptr p(fft_plan_new(n));
    ASSERT_TRUE(p);
    std::vector<double> x = random_points(rng, n), y = x;
    fft_plan_forward(p.get(), y.data());
    std::vector<cld> X = direct_dft(x, n, -1);
    double err = 0;
    for (int64_t f = 0; f < n; f++) {
      cld got(y[2 * p->perm[f]], y[2 * p->perm[f] + 1]);
      err = std::max(err, (double)std::abs(got - X[f]));
    }
    EXPECT_LT(err, 1e-12 * n);
    // Inverse of digit-reversed input, and the round trip (times n).
    std::vector<double> z(2 * n);
    for (int64_t f = 0; f < n; f++) {
      z[2 * p->perm[f]] = x[2 * f];
      z[2 * p->perm[f] + 1] = x[2 * f + 1];
    }
    fft_plan_inverse(p.get(), z.data());
    std::vector<cld> Xi = direct_dft(x, n, 1);
    err = 0;
    for (int64_t t = 0; t < n; t++)
      err = std::max(err, (double)std::abs(cld(z[2 * t], z[2 * t + 1]) - Xi[t]));
    EXPECT_LT(err, 1e-12 * n);
    fft_plan_inverse(p.get(), y.data());
    err = 0;
    for (int64_t i = 0; i < 2 * n; i++)
      err = std::max(err, std::abs(y[i] - n * x[i]));
    EXPECT_LT(err, 1e-12 * n);
  }
}

// Each first-stage kernel on a unit vector gives a row of the DFT matrix.
TEST_P(FftEngine, FirstStageKernelsOnUnitVectors) {
  const fft_kernel_set *ks = fft_current_kernels();
  for (int ri = 1; ri < FFT_NB_RADIX; ri++) {
    int r = fft_radix_of_index[ri];
    for (int dir = 0; dir < 2; dir++)
      for (int t = 0; t < r; t++) {
        SCOPED_TRACE(::testing::Message() << "r=" << r << " dir=" << dir << " t=" << t);
        std::vector<double> x(2 * r, 0.0);
        x[2 * t] = 1.0;
        ks->first[dir][ri](nullptr, x.data(), 1, 1, r, nullptr);
        for (int k = 0; k < r; k++) {
          long double a = (dir == 0 ? -1 : 1) * 2 * M_PIl * ((t * k) % r) / r;
          EXPECT_NEAR(x[2 * k], (double)cosl(a), 1e-15);
          EXPECT_NEAR(x[2 * k + 1], (double)sinl(a), 1e-15);
        }
      }
  }
  EXPECT_EQ(ks->first[0][3], ks->first[1][3]);
  EXPECT_EQ(ks->twiddle_after[0][3], ks->twiddle_after[1][3]);
  EXPECT_EQ(ks->twiddle_first[0][3], ks->twiddle_first[1][3]);
}

// Twiddle kernels of every radix (also those no plan of this system puts
// at a twiddle stage) against their formulas, with P = 1 (twiddle 1: the
// first-stage kernel) and with P not a multiple of the vector width.
TEST_P(FftEngine, TwiddleKernelsApplyTheirTwiddles) {
  const fft_kernel_set *ks = fft_current_kernels();
  std::mt19937_64 rng(704);
  std::uniform_real_distribution<double> ang(0, 2 * M_PI);
  for (int ri = 1; ri < FFT_NB_RADIX; ri++) {
    int r = fft_radix_of_index[ri];
    for (int64_t P : {1, 5, 8, 12}) {
      for (int dir = 0; dir < 2; dir++) {
        SCOPED_TRACE(::testing::Message() << "r=" << r << " P=" << P << " dir=" << dir);
        const int64_t m = 2;
        std::vector<double> x = random_points(rng, m * r * P), y = x;
        std::vector<double> tw(4 * P * (r - 1));
        std::vector<cld> w(P * r);
        for (int64_t j = 0; j < P; j++)
          for (int k = 1; k < r; k++) {
            double a = P == 1 ? 0.0 : ang(rng);
            w[j * r + k] = cld(cos(a), sin(a));
            // Grouped by the set's vector width, as a plan stores them.
            const int64_t g = ks->tw_group;
            double *re, *im;
            if (j < P - P % g) {
              re = tw.data() + 4 * (r - 1) * (j - j % g) + 4 * g * (k - 1) +
                   2 * (j % g);
              im = re + 2 * g;
            } else {
              re = tw.data() + 4 * (j * (r - 1) + k - 1);
              im = re + 2;
            }
            re[0] = re[1] = cos(a);
            im[0] = -sin(a);
            im[1] = sin(a);
          }
        fft_kernel kern = dir == 0 ? ks->twiddle_after[0][ri] : ks->twiddle_first[1][ri];
        kern(nullptr, y.data(), m, P, r, tw.data());
        double err = 0;
        int sign = dir == 0 ? -1 : 1;
        for (int64_t b = 0; b < m; b++)
          for (int64_t j = 0; j < P; j++) {
            std::vector<double> in(2 * r);
            for (int t = 0; t < r; t++) {
              cld v(x[2 * (b * r * P + j + t * P)], x[2 * (b * r * P + j + t * P) + 1]);
              if (dir == 1 && t > 0) v *= w[j * r + t];
              in[2 * t] = (double)v.real();
              in[2 * t + 1] = (double)v.imag();
            }
            std::vector<cld> X = direct_dft(in, r, sign);
            for (int k = 0; k < r; k++) {
              cld want = X[k];
              if (dir == 0 && k > 0) want *= std::conj(w[j * r + k]);
              int64_t at = b * r * P + j + k * P;
              err = std::max(err, (double)std::abs(cld(y[2 * at], y[2 * at + 1]) - want));
            }
          }
        EXPECT_LT(err, 1e-14 * r);
        if (P == 1) {
          std::vector<double> z = x;
          ks->first[dir][ri](nullptr, z.data(), m, 1, r, nullptr);
          for (size_t i = 0; i < z.size(); i++) EXPECT_NEAR(z[i], y[i], 1e-15);
        }
      }
    }
  }
}

TEST(FftRoots, EdgeCasesAndAccuracy) {
  double w[2 * 3000];
  w[2] = 42.0;
  fft_roots(w, 1, 0, 5, 64);
  EXPECT_EQ(w[0], 1.0);
  EXPECT_EQ(w[1], 0.0);
  EXPECT_EQ(w[2], 42.0);   // count 1 writes one point
  fft_roots(w, 10, 7, 0, 100);
  for (int k = 1; k < 10; k++) {
    EXPECT_EQ(w[2 * k], w[0]);
    EXPECT_EQ(w[2 * k + 1], w[1]);
  }
  struct Case {
    int64_t count, start, step, n;
  } cases[] = {{3000, 0, 1, 12000}, {2048, -17, -5, 4 * 65536},
               {1500, 12345, 777, 1 << 20}, {2000, 3, -5003, 3 << 22}};
  // (Within one turn, as every use is: the angle k*step/n of the double
  // 2*pi loses about 2.4e-16 per turn.)
  for (auto &c : cases) {
    fft_roots(w, c.count, c.start, c.step, c.n);
    double err = 0;
    for (int64_t k = 0; k < c.count; k++) {
      long double a = 2 * M_PIl *
                      (long double)(((c.start + k * c.step) % c.n + c.n) % c.n) / c.n;
      err = std::max(err, std::abs(w[2 * k] - (double)cosl(a)) +
                              std::abs(w[2 * k + 1] - (double)sinl(a)));
    }
    EXPECT_LT(err, 4e-15) << c.n;
  }
  std::vector<double> root(2 * 1024);
  fft_fill_roots(root.data(), 1024, 1024);
  EXPECT_EQ(root[2 * 128], 0.7071067811865476);
  EXPECT_EQ(root[2 * 128 + 1], 0.7071067811865476);
  EXPECT_EQ(root[2 * 256], 0.0);
  EXPECT_EQ(root[2 * 256 + 1], 1.0);
  for (int j = 0; j < 512; j++) {
    EXPECT_EQ(root[2 * (512 + j)], -root[2 * j]);
    EXPECT_EQ(root[2 * (512 + j) + 1], -root[2 * j + 1]);
    long double a = 2 * M_PIl * j / 1024;
    EXPECT_NEAR(root[2 * j], (double)cosl(a), 2e-16);
  }
}

// The packed-real product followed by the inverse is the cyclic convolution
// of length 2N of the packed sequences, squares included.
TEST_P(FftEngine, RealPairProductIsTheCyclicConvolution) {
  std::mt19937_64 rng(702);
  for (int64_t n : {2, 8, 12, 40, 64 * 21}) {
    for (int square = 0; square < 2; square++) {
      SCOPED_TRACE(::testing::Message() << "n=" << n << " square=" << square);
      plan_ptr p(fft_plan_new(n));
      std::vector<double> x = random_points(rng, n), y = random_points(rng, n);
      if (square) y = x;
      std::vector<long double> want(2 * n, 0.0L);
      for (int64_t i = 0; i < 2 * n; i++)
        for (int64_t j = 0; j < 2 * n; j++)
          want[(i + j) % (2 * n)] += (long double)x[i] * y[j];
      std::vector<double> a = x, b = y;
      fft_plan_forward(p.get(), a.data());
      fft_plan_forward(p.get(), b.data());
      fft_real_pair_mul(a.data(), square ? a.data() : b.data(), p->root,
                        p->perm, n);
      fft_plan_inverse(p.get(), a.data());
      double err = 0;
      for (int64_t i = 0; i < 2 * n; i++)
        err = std::max(err, std::abs(a[i] / n - (double)want[i]));
      EXPECT_LT(err, 1e-11 * n);
    }
  }
}

// The two-level steps against the one-level transform: the forward first
// step and row transforms give the spectrum, and the whole product path
// (cyclic and negacyclic) equals the one-level product, with the work
// divided among several workers.
TEST_P(FftEngine, TwoLevelStepsMatchOneLevel) {
  std::mt19937_64 rng(703);
  int saved = fft_get_nb_threads();
  // 3 * 8192: the one-level packed-real product of its first slice of 8192
  // points takes its roots from the heap, the shorter ones from the stack.
  for (int64_t L : {int64_t(16384), int64_t(64 * 3 * 5 * 7 * 2),
                    int64_t(3 * 8192)})
    for (int workers : {1, 3}) {
      fft_set_nb_threads(workers);
      int64_t N1, N2;
      fft_two_level_split(L, &N1, &N2);
      SCOPED_TRACE(::testing::Message() << "L=" << L << " N1=" << N1
                                        << " N2=" << N2 << " workers=" << workers);
      ASSERT_EQ(N1 * N2, L);
      ASSERT_EQ(N1 % 2, 0);
      ASSERT_EQ(N2 % 8, 0);
      plan_ptr p(fft_plan_new(L)), p1(fft_plan_new(N1)), p2(fft_plan_new(N2));
      std::vector<double> x = random_points(rng, L), z = random_points(rng, L);
      // Spectrum.
      std::vector<double> X = x, Y = x;
      fft_plan_forward(p.get(), X.data());
      fft_step(p1.get(), Y.data(), L, N1, 1, 0, fft_product_threads());
      for (int64_t r = 0; r < N1; r++) fft_plan_forward(p2.get(), Y.data() + 2 * r * N2);
      double err = 0;
      for (int64_t j = 0; j < N1; j++)
        for (int64_t s = 0; s < N2; s++) {
          const double *u = X.data() + 2 * p->perm[j + N1 * s];
          const double *v = Y.data() + 2 * (j * N2 + p2->perm[s]);
          err = std::max(err, std::abs(u[0] - v[0]) + std::abs(u[1] - v[1]));
        }
      EXPECT_LT(err, 1e-9);
      for (int neg = 0; neg < 2; neg++) {
        std::vector<double> a = x, b = z, c = x, d = z, w(2 * L);
        // One level.
        if (neg) {
          fft_roots(w.data(), L, 0, 1, 4 * L);
          fft_cmul(a.data(), w.data(), L);
          fft_cmul(b.data(), w.data(), L);
        }
        fft_plan_forward(p.get(), a.data());
        fft_plan_forward(p.get(), b.data());
        if (neg)
          fft_cmul(a.data(), b.data(), L);
        else
          fft_real_pair_mul(a.data(), b.data(), p->root, p->perm, L);
        fft_plan_inverse(p.get(), a.data());
        if (neg) fft_cmul_conj(a.data(), w.data(), L);
        // Two levels.
        fft_step(p1.get(), c.data(), L, N1, 1, neg, fft_product_threads());
        fft_step(p1.get(), d.data(), L, N1, 1, neg, fft_product_threads());
        fft_last_step(p2.get(), c.data(), d.data(), L, N2, neg,
                      fft_product_threads());
        fft_step(p1.get(), c.data(), L, N1, 0, neg, fft_product_threads());
        err = 0;
        for (int64_t i = 0; i < 2 * L; i++) err = std::max(err, std::abs(a[i] - c[i]));
        EXPECT_LT(err, 1e-6) << "neg=" << neg;
      }
    }
  fft_set_nb_threads(saved);
}

INSTANTIATE_FOR_KERNEL_SETS(FftEngine);

}  // namespace
