// The CRT methods: two half-size wrapped products, one modulo B^m - 1 and
// one modulo B^m + 1, by the FFT or by the NTT, joined into one product
// modulo B^2m - 1.
#include "products/products_internal.h"

#define VX_UNIT "fftmul"

void mpt_crt_combine(mp_table *r, int64_t rn, mp_table *X, mp_table *Y,
                     int64_t m, mp_place place) {
  VX_ASSERT(r != X && r != Y && X != Y);
  VX_ASSERT(m >= 1 && rn >= 1 && rn <= 2 * m);
  VX_ASSERT(X->len == m && Y->len == m + 1);
  // With x = xl + xh*B^m: X = xl + xh and Y = xl - xh, so the butterfly
  // leaves 2*xl in X and 2*xh in Y, each still to be wrapped.
  mp_limb y1 = mpt_get(Y, m);
  VX_ASSERT(y1 <= 1);
  mp_limb ca = 0, cb = 0;
  mpt_butterfly(X, 0, Y, 0, m, &ca, &cb);
  mp_limb c = ca | y1;   // the sum reached B^m, which wraps into 2*xh
  mp_limb d = y1 | cb;   // the difference is negative: -B^2m wraps to -1
  if (c) d -= mpt_add_ui(Y, 0, 1, m);
  if (d) {
    if (mpt_sub_ui(X, 0, 1, m) && mpt_sub_ui(Y, 0, 1, m)) mpt_sub_ui(Y, 0, 1, m);
  }
  mpt_resize(r, rn, place);
  // Halving: X and the low part of Y have the same parity, so adding
  // p*(B^m - 1) to the whole 2m-limb value first makes it even.
  if (rn > m) {
    mp_limb p = rn == 2 * m ? mpt_get(X, 0) & 1 : mpt_get(Y, rn - m) & 1;
    mpt_div1(r, m, Y, 0, rn - m, 2, p);
  }
  int64_t nl = rn < m ? rn : m;
  mp_limb p = rn >= m ? mpt_get(Y, 0) & 1 : mpt_get(X, rn) & 1;
  mpt_div1(r, 0, X, 0, nl, 2, p);
  mpt_clear(X);
  mpt_clear(Y);
}

int64_t fft_mul_crt_halves(mp_table *r, int64_t nr, mp_table *a, int64_t ai,
                           int64_t na, mp_table *b, int64_t bi, int64_t nb,
                           unsigned flags, mp_mul_kind kind,
                           mp_threads threads, mp_mul_verdict *verdict) {
  const int64_t h = nr / 2 + (nr & 1);
  mp_table X, Y;
  mpt_init(&X);
  mpt_init(&Y);
  mp_mul_verdict vx, vy;
  int64_t m =
      fft_mul(&X, h, a, ai, na, b, bi, nb, 0, MP_MUL_CYCLIC, threads, &vx);
  int64_t m2 = fft_mul(&Y, h, a, ai, na, b, bi, nb, flags, MP_MUL_NEGACYCLIC,
                       threads, &vy);
  VX_ASSERT(m == m2);
  *verdict = mul_verdict_join(vx, vy);
  int64_t rn = mp_mul_kind_mod(kind) ? 2 * m : nr;
  mpt_crt_combine(r, rn, &X, &Y, m, MP_PLACE_RAM);
  return rn;
}

namespace {

// t = a[a_off..a_off+na) mod (B^M - 1) in M limbs, for M < na <= 2M: the
// top part added end-around (the sum stays below B^M after the wrap).  In
// RAM, or where mpt_new puts it for the disk transform.
void fold_cyclic(mp_table *t, mp_table *a, int64_t a_off, int64_t na,
                 int64_t M, bool disk) {
  VX_ASSERT(na > M && na <= 2 * M);
  if (disk) mpt_new(t, M);
  else mpt_new_ram(t, M);
  mpt_copy(t, 0, a, a_off, M);
  mp_limb cy = mpt_add(t, 0, t, 0, a, a_off + M, na - M, 0);
  if (cy && na - M < M) cy = mpt_add_ui(t, na - M, cy, M - (na - M));
  if (cy) mpt_add_ui(t, 0, 1, M);
}

}  // namespace

int64_t ntt_mul_crt(mp_table *res, int64_t nr, mp_table *a, int64_t a_off,
                    int64_t na, mp_table *b, int64_t b_off, int64_t nb,
                    unsigned flags, mp_mul_kind kind, mp_threads threads,
                    mp_mul_verdict *verdict) {
  VX_ASSERT(kind == MP_MUL_FULL || kind == MP_MUL_CYCLIC);
  bool disk = (flags & MP_MUL_DISK) != 0;
  VX_ASSERT(kind != MP_MUL_FULL || na + nb <= nr);
  // The halves' length, known before they are made: operands longer than
  // twice it are folded first.
  const int64_t h = (nr + 1) / 2;
  int64_t nwords;
  int dpl;
  int64_t len = ntt_choose_len(h, &nwords, &dpl, MP_MUL_CYCLIC,
                               disk ? MP_STORE_DISK : MP_STORE_RAM);
  int64_t n = len * dpl;
  VX_ASSERT((n % (1 << 6)) == 0);
  int64_t m = n / 64;
  // Each half folds its operands once at m limbs; a cyclic product may be
  // given operands of up to 4m limbs, reduced here modulo B^2m - 1 first.
  mp_table fa, fb;
  mpt_init(&fa);
  mpt_init(&fb);
  bool square = mpt_is_square(a, a_off, na, b, b_off, nb);
  if (na > 2 * m || nb > 2 * m) {
    VX_ASSERT(kind == MP_MUL_CYCLIC && na <= 4 * m && nb <= 4 * m);
    unsigned f = 0;
    if (na > 2 * m) {
      fold_cyclic(&fa, a, a_off, na, 2 * m, disk);
      if (flags & MP_MUL_CONSUME_A && a != b) mpt_resize(a, 0, MP_PLACE_ANY);
      a = &fa, a_off = 0, na = 2 * m;
      f |= MP_MUL_CONSUME_A;
    }
    if (square) {
      b = a, b_off = a_off, nb = na;
    } else if (nb > 2 * m) {
      fold_cyclic(&fb, b, b_off, nb, 2 * m, disk);
      b = &fb, b_off = 0, nb = 2 * m;
      f |= MP_MUL_CONSUME_B;
    }
    flags = (flags & ~(MP_MUL_CONSUME_A | MP_MUL_CONSUME_B)) | f;
  }
  mp_table t1, t2;
  mpt_init(&t1);
  mpt_init(&t2);
  mp_mul_verdict v1, v2;
  int64_t m1 = ntt_mul(&t1, h, a, a_off, na, b, b_off, nb, flags & MP_MUL_DISK,
                       MP_MUL_CYCLIC, threads, &v1);
  int64_t m2 = ntt_mul(&t2, h, a, a_off, na, b, b_off, nb, flags,
                       MP_MUL_NEGACYCLIC, threads, &v2);
  VX_ASSERT(m1 == m && m2 == m);
  if (verdict) *verdict = mul_verdict_join(v1, v2);
  mpt_clear(&fa);
  mpt_clear(&fb);
  int64_t r = kind == MP_MUL_CYCLIC ? 2 * m : nr;
  mpt_crt_combine(res, r, &t1, &t2, m, disk ? MP_PLACE_ANY : MP_PLACE_RAM);
  return r;
}
