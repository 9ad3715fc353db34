// One FFT product (one or two levels): sizing by the coefficient tables,
// cutting the operands, the transforms and the pointwise products, rounding
// back to limbs, and the statistics of the products.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "fftmul/fft_engine.h"
#include "fftmul/fftmul.h"

#define VX_UNIT "fftmul"


fft_coeff_hook_fn fft_coeff_fault_hook = nullptr;

namespace {

// Rows of a bits-bit coefficient size and the longest transform it serves;
// a row fits n limbs when 64*n + 64 <= 2*bits*maxlen.
struct bits_row {
  int32_t bits;
  int64_t maxlen;
};
const bits_row plain_bits_table[] = {
    {23, 64},       {22, 2048},     {21, 16384},     {20, 32768},
    {19, 262144},   {18, 1048576},  {17, 4194304},   {16, 33554432},
    {15, 67108864}, {14, 134217728}, {13, 536870912}, {-1, 0}};
const bits_row wrapped_bits_table[] = {
    {23, 64},       {22, 512},       {21, 4096},      {20, 8192},
    {19, 131072},   {18, 262144},    {17, 1048576},   {16, 16777216},
    {14, 67108864}, {13, 268435456}, {-1, 0}};

int64_t smallest_7smooth_at_least(int64_t v) {
  int64_t best = INT64_MAX;
  for (int64_t p2 = 1; p2 < 7 * v; p2 *= 2)
    for (int64_t p3 = p2; p3 < 7 * v; p3 *= 3)
      for (int64_t p5 = p3; p5 < 7 * v; p5 *= 5)
        for (int64_t p7 = p5; p7 < 7 * v; p7 *= 7)
          if (p7 >= v && p7 < best) best = p7;
  return best;
}

// Relative cost of a transform pass of each radix, per point (a radix-8
// pass counts 1), and of the per-point work outside the transforms (cut,
// products, rounding, memory traffic), measured on two-level products.
double radix_pass_cost(int r) {
  switch (r) {
    case 8: return 1.0;
    case 4: return 0.8;
    case 2: return 0.7;
    case 3: return 0.75;
    case 5: return 1.0;
    default: return 1.3;
  }
}
constexpr double POINT_COST = 3.0;

// Cost of a transform of n points: its passes as the plans factor it
// (eights first).
double length_cost(int64_t n) {
  double passes = POINT_COST;
  for (int r : {8, 4, 2, 3, 5, 7})
    while (n % r == 0) {
      passes += radix_pass_cost(r);
      n /= r;
    }
  return passes;
}

// Above one level a slightly longer transform is often cheaper: a power of
// 3 costs a pass for every factor 3, where a power of two makes passes of
// radix 8.  Among the 7-smooth k in [v, 5v/4] (64k at most maxk), the one
// of least estimated cost.
int64_t cheapest_7smooth(int64_t v, int64_t maxk) {
  int64_t best = smallest_7smooth_at_least(v);
  double best_cost = (double)best * length_cost(64 * best);
  int64_t hi = v + v / 4;
  if (hi > maxk) hi = maxk;
  for (int64_t k = smallest_7smooth_at_least(best + 1); k <= hi;
       k = smallest_7smooth_at_least(k + 1)) {
    double c = (double)k * length_cost(64 * k);
    if (c < best_cost) {
      best = k;
      best_cost = c;
    }
  }
  return best;
}

}  // namespace

int64_t fft_choose_len(int64_t n, int64_t *need, int *bits, mp_mul_kind kind) {
  const bits_row *row =
      mp_mul_kind_mod(kind) ? wrapped_bits_table : plain_bits_table;
  while (row->bits != -1 && 64 * n + 64 > 2 * (int64_t)row->bits * row->maxlen)
    row++;
  if (row->bits == -1) return -1;
  int64_t b2 = 2 * (int64_t)row->bits;
  int64_t nd = (64 * n + b2 - 1) / b2;
  if (need) *need = nd + 1;
  if (bits) *bits = row->bits;
  int64_t v = nd / 64 + 1;
  int64_t k = smallest_7smooth_at_least(v);
  if (64 * k > FFT_ONE_LEVEL_MAX) k = cheapest_7smooth(v, row->maxlen / 64);
  return 64 * k;
}

int64_t fft_mem_size(int64_t n, mp_operands ops, mp_mul_kind kind) {
  int64_t len = fft_choose_len(n, nullptr, nullptr, kind);
  if (len == -1) return FFT_MEM_IMPOSSIBLE;
  return ops == MP_OPERANDS_SQUARE ? 16 * len : 32 * len;
}

void fft_two_level_split(int64_t fft_len, int64_t *n1, int64_t *n2) {
  int64_t c = fft_len / 128;
  int64_t cap = c < FFT_ONE_LEVEL_MAX ? (c + 7) / 8 : FFT_ONE_LEVEL_MAX / 8;
  int64_t q = fft_len / 16, d = 1;
  for (int64_t x = cap; x >= 1; x--)
    if (q % x == 0) {
      d = x;
      break;
    }
  *n2 = 8 * d;
  *n1 = fft_len / *n2;
}

// Points per block of negacyclic weights: computed as they are applied, so
// that no array of fft_len weights is needed.
constexpr int64_t WEIGHT_BLOCK = 512;

// x[k] *= e^(+-2 pi i k / (4 fft_len)) (conj: the minus sign).
static void apply_weights(double *x, int64_t fft_len, bool conj) {
  double w[2 * WEIGHT_BLOCK];
  for (int64_t k0 = 0; k0 < fft_len; k0 += WEIGHT_BLOCK) {
    int64_t n = fft_len - k0 < WEIGHT_BLOCK ? fft_len - k0 : WEIGHT_BLOCK;
    fft_roots(w, n, k0, 1, 4 * fft_len);
    if (conj)
      fft_cmul_conj(x + 2 * k0, w, n);
    else
      fft_cmul(x + 2 * k0, w, n);
  }
}

// Coefficients of an operand, folded for a wrapped product.
static double *operand_coeffs(mp_table *t, int64_t i, int64_t n,
                              int64_t fft_len, int bits, int neg, int mod,
                              mp_threads threads,
                              const fft_check_point *pt = nullptr,
                              uint64_t *value = nullptr) {
  const mp_limb *p = n > 0 ? t->limbs + i : nullptr;
  return mod ? limb_to_fft_modulo(p, n, fft_len, bits, neg, threads, pt, value)
             : limb_to_fft_normal(p, n, fft_len, bits, neg, threads, pt,
                                  value);
}

void fft_mul_core(mp_table *r, int64_t nr, mp_table *a, int64_t ai,
                  int64_t na, mp_table *b, int64_t bi, int64_t nb,
                  unsigned flags, int64_t fft_len, int bits,
                  mp_mul_kind kind, mp_threads threads,
                  mp_mul_verdict *verdict) {
  VX_ASSERT(r != a && r != b);
  VX_ASSERT(!mpt_on_disk(a) && !mpt_on_disk(b));
  const int neg = mp_mul_kind_neg(kind), mod = mp_mul_kind_mod(kind);
  const bool square = mpt_is_square(a, ai, na, b, bi, nb);
  const bool two_level = fft_len > FFT_ONE_LEVEL_MAX;
  int64_t n1 = fft_len, n2 = 0;
  if (two_level) fft_two_level_split(fft_len, &n1, &n2);
  fft_cache_entry *e1 = fft_plan_get(n1);
  fft_cache_entry *e2 = two_level ? fft_plan_get(n2) : nullptr;
  const fft_plan *p1 = fft_entry_plan(e1);

  // The first operand's table is kept until the second is converted when
  // both ranges lie in one table.
  // A wrapped product checks its convolution at a random point: the
  // operands' coefficients are evaluated as they are cut, the product's as
  // they are rounded.
  const bool point_check = verdict && mod;
  fft_check_point pt;
  uint64_t va = 0, vb = 0;
  if (point_check) fft_check_point_new(&pt, 2 * fft_len, neg);
  const fft_check_point *ppt = point_check ? &pt : nullptr;
  double *ca =
      operand_coeffs(a, ai, na, fft_len, bits, neg, mod, threads, ppt, &va);
  vb = va;
  bool release_a = (flags & MP_MUL_CONSUME_A) != 0;
  if (release_a && (square || a != b)) {
    mpt_release_operand(a);
    release_a = false;
  }
  double *cb = nullptr;
  if (!two_level) {
    if (neg) apply_weights(ca, fft_len, false);
    fft_plan_forward(p1, ca);
    if (!square) {
      cb = operand_coeffs(b, bi, nb, fft_len, bits, neg, mod, threads, ppt,
                          &vb);
      if (release_a) mpt_release_operand(a);
      if (flags & MP_MUL_CONSUME_B) mpt_release_operand(b);
      if (neg) apply_weights(cb, fft_len, false);
      fft_plan_forward(p1, cb);
    }
    const double *bb = square ? ca : cb;
    if (neg)
      fft_cmul(ca, bb, fft_len);
    else
      fft_real_pair_mul(ca, bb, p1->root, p1->perm, fft_len);
    if (cb) mp_free(cb, MP_TAG_FFT);
    fft_plan_inverse(p1, ca);
    if (neg) apply_weights(ca, fft_len, true);
  } else {
    // Both operands' columns go through one pass, sharing its twiddles.
    if (!square) {
      cb = operand_coeffs(b, bi, nb, fft_len, bits, neg, mod, threads, ppt,
                          &vb);
      if (release_a) mpt_release_operand(a);
      if (flags & MP_MUL_CONSUME_B) mpt_release_operand(b);
    }
    fft_step2(p1, ca, cb, fft_len, n1, 1, neg, threads);
    fft_last_step(fft_entry_plan(e2), ca, square ? ca : cb, fft_len, n2, neg,
                  threads);
    if (cb) mp_free(cb, MP_TAG_FFT);
    fft_step(p1, ca, fft_len, n1, 0, neg, threads);
  }
  if (fft_coeff_fault_hook) fft_coeff_fault_hook(ca, fft_len);
  uint64_t vc = 0;
  int64_t rlen = neg && mod ? nr + 1 : nr;
  // Dropping the old contents first spares copying them into the new size.
  mpt_resize(r, 0, MP_PLACE_RAM);
  mpt_resize(r, rlen, MP_PLACE_RAM);
  double dist = 0.0;
  fft_to_limb(r->limbs, nr, ca, fft_len, bits, neg, mod, threads, &dist, ppt,
              &vc);
  mp_free(ca, MP_TAG_FFT);
  fft_plan_release(e1);
  fft_plan_release(e2);
  if (verdict) {
    if (!(dist <= FFT_ROUND_BOUND))
      *verdict = MP_MUL_FAILED;
    else if (point_check)
      *verdict = fft_check_values(&pt, va, vb, vc) ? MP_MUL_PASSED
                                                   : MP_MUL_FAILED;
    else
      *verdict = MP_MUL_UNCHECKED;
  }
}

int64_t fft_mul(mp_table *r, int64_t nr, mp_table *a, int64_t ai, int64_t na,
                mp_table *b, int64_t bi, int64_t nb, unsigned flags,
                mp_mul_kind kind, mp_threads threads,
                mp_mul_verdict *verdict) {
  if (verdict) *verdict = MP_MUL_UNCHECKED;
  int mod = mp_mul_kind_mod(kind);
  int64_t need;
  int bits;
  int64_t len = fft_choose_len(nr, &need, &bits, kind);
  if (len < 0) VX_FATAL("product of %ld limbs too long for the FFT\n", (long)nr);
  if (mod) nr = 2 * bits * len / 64;
  if (mod && (na > 2 * nr || nb > 2 * nr)) {
    fprintf(stderr, "ERROR: na=%ld nb=%ld nr1=%ld\n", (long)na, (long)nb,
            (long)nr);
    abort();
  }
  fft_mul_stats.count.fetch_add(1, std::memory_order_relaxed);
  fft_mul_stats.len_sum.fetch_add(len, std::memory_order_relaxed);
  fft_mul_stats.need_sum.fetch_add(need, std::memory_order_relaxed);
  fft_mul_core(r, nr, a, ai, na, b, bi, nb, flags, len, bits, kind, threads,
               verdict);
  return nr;
}

