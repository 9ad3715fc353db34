// Limbs to balanced FFT coefficients (plain, or folded modulo B^m -/+ 1 on
// the fly) and the rounded coefficients of a product back to limbs with the
// wrap carries of a wrapped product.
#include <emmintrin.h>
#include <sys/mman.h>

#include <cstring>

#include "fftmul/fftmul.h"

#define VX_UNIT "fftmul"

namespace {

typedef unsigned __int128 u128;

// Large arrays are touched first by the conversion: on huge pages that costs
// a few hundred faults instead of one per 4 KiB.  The whole 2 MiB pages
// inside the block are enough; nothing is allocated beyond the block.
constexpr int64_t HUGE_PAGE = int64_t(1) << 21;
constexpr int64_t HUGE_PAGE_MIN_ARRAY = 4 * HUGE_PAGE;

}  // namespace
void fft_hint_huge_pages(void *p, int64_t bytes);
namespace {

double *coeff_alloc(int64_t fft_len) {
  double *c = (double *)mp_malloc(16 * fft_len, MP_TAG_FFT);
  if (!c)
    VX_FATAL("out of memory for %ld transform points\n", (long)fft_len);
  fft_hint_huge_pages(c, 16 * fft_len);
  return c;
}

// Coefficient i of 2*fft_len: packed real keeps the order; right-angle puts
// the upper half in the imaginary parts.
inline int64_t slot(int64_t i, int64_t fft_len, int neg) {
  return neg ? (i < fft_len ? 2 * i : 2 * (i - fft_len) + 1) : i;
}

// Reads limbs from the bottom, optionally folded with the limbs m above:
// limb i is a[i] + a[i+m] (sign +1) or a[i] - a[i+m] (sign -1) with a running
// carry or borrow, for i < count.
struct limb_source {
  const mp_limb *a;
  int64_t na, m, count, pos;
  int sign;          // 0: no folding
  mp_limb fold;      // pending carry or borrow of the fold
  mp_limb next() {
    mp_limb x = a[pos];
    if (sign != 0) {
      mp_limb h = pos + m < na ? a[pos + m] : 0;
      if (sign > 0) {
        mp_limb s = x + h;
        mp_limb c1 = s < x;
        mp_limb s2 = s + fold;
        fold = c1 | (s2 < s);
        x = s2;
      } else {
        mp_limb d = x - h;
        mp_limb b1 = x < h;
        mp_limb d2 = d - fold;
        fold = b1 | (d < fold);
        x = d2;
      }
    }
    pos++;
    return x;
  }
};

// Cuts the source into balanced coefficients; returns the number written
// and leaves the pending balanced carry in *carry.
int64_t cut(double *c, limb_source *src, int64_t fft_len, int bits, int neg,
            int64_t *carry_out) {
  const int64_t n2 = 2 * fft_len;
  const uint64_t mask = (uint64_t(1) << bits) - 1;
  const int64_t half = int64_t(1) << (bits - 1);
  const int64_t total_bits = 64 * src->count;
  u128 acc = 0;
  int nacc = 0;
  int64_t carry = 0, i = 0;
  for (; i < n2; i++) {
    if (i * bits >= total_bits && carry == 0) break;
    if (nacc < bits && src->pos < src->count) {
      acc |= (u128)src->next() << nacc;
      nacc += 64;
    }
    int64_t v = (int64_t)((uint64_t)acc & mask) + carry;
    acc >>= bits;
    nacc = nacc > bits ? nacc - bits : 0;
    // Branch-free: on random limbs the sign of a piece is a coin toss.
    carry = v >= half;
    v -= carry << bits;
    c[slot(i, fft_len, neg)] = (double)v;
  }
  *carry_out = carry;
  return i;
}

}  // namespace

void fft_hint_huge_pages(void *p, int64_t bytes) {
  if (bytes < HUGE_PAGE_MIN_ARRAY) return;
  uintptr_t lo = ((uintptr_t)p + HUGE_PAGE - 1) & ~(uintptr_t)(HUGE_PAGE - 1);
  uintptr_t hi = ((uintptr_t)p + bytes) & ~(uintptr_t)(HUGE_PAGE - 1);
  if (hi > lo) madvise((void *)lo, hi - lo, MADV_HUGEPAGE);
}

double *limb_to_fft_normal(const mp_limb *limbs, int64_t na, int64_t fft_len,
                           int bits, int neg) {
  VX_ASSERT(na <= (fft_len * 2 - 1));
  double *c = coeff_alloc(fft_len);
  limb_source src = {limbs, na, 0, na, 0, 0, 0};
  int64_t carry;
  int64_t i = cut(c, &src, fft_len, bits, neg, &carry);
  VX_ASSERT(carry == 0);
  if (neg) {
    for (int64_t k = i; k < 2 * fft_len; k++) c[slot(k, fft_len, neg)] = 0.0;
  } else {
    memset(c + i, 0, 8 * (2 * fft_len - i));
  }
  return c;
}

double *limb_to_fft_modulo(const mp_limb *limbs, int64_t na, int64_t fft_len,
                           int bits, int neg) {
  const int64_t n2 = 2 * fft_len;
  int64_t m = bits * n2 / 64;
  VX_ASSERT(na <= 2 * m);
  double *c = coeff_alloc(fft_len);
  limb_source src = {limbs, na, m, na < m ? na : m, 0, neg ? -1 : 1, 0};
  int64_t carry;
  int64_t i = cut(c, &src, fft_len, bits, neg, &carry);
  for (int64_t k = i; k < n2; k++) c[slot(k, fft_len, neg)] = 0.0;
  // What is left stands at B^m, which is +1 (cyclic) or -1 (negacyclic).
  int64_t w = (neg ? -(int64_t)src.fold : (int64_t)src.fold) + carry;
  if (w != 0) {
    VX_ASSERT(i == n2);
    c[0] += neg ? -(double)w : (double)w;
  }
  return c;
}

// A correction of +1 or -1 that wrapped around the top of a wrapped result.
static void fft_wrap_carry(mp_limb *r, int64_t nr, int s, int neg) {
  if (s < 0) {
    if (mp_sub_ui(r, 1, nr)) {
      if (!neg) {
        mp_sub_ui(r, 1, nr);
      } else {
        memset(r, 0, 8 * nr);
        r[nr] = 1;
      }
    }
  } else if (s > 0) {
    if (mp_add_ui(r, 1, nr)) {
      if (!neg)
        r[0] = 1;
      else
        r[nr] = 1;
    }
  }
}

void fft_to_limb(mp_limb *r, int64_t nr, const double *coeffs,
                 int64_t fft_len, int bits, int neg, int mod) {
  const int64_t n2 = 2 * fft_len;
  const double scale = 1.0 / (double)fft_len;
  const uint64_t mask = (uint64_t(1) << bits) - 1;
  u128 acc = 0;
  int nacc = 0;
  int64_t k = 0, carry = 0;
  for (int64_t i = 0; i < n2 && k < nr; i++) {
    // Rounds to nearest, ties to even (the default rounding mode).
    int64_t v = _mm_cvtsd_si64(_mm_set_sd(coeffs[slot(i, fft_len, neg)] * scale));
    v += carry;
    acc |= (u128)((uint64_t)v & mask) << nacc;
    carry = v >> bits;
    nacc += bits;
    if (nacc >= 64) {
      r[k++] = (mp_limb)acc;
      acc >>= 64;
      nacc -= 64;
    }
  }
  if (k < nr) {
    // Only a plain product whose length asks for more limbs than its
    // coefficients cover: the rest is the remaining bits and zeros.
    r[k++] = (mp_limb)acc;
    if (k < nr) memset(r + k, 0, 8 * (nr - k));
  }
  if (!mod) return;
  if (neg) r[nr] = 0;
  if (carry != 0) {
    int64_t c = neg ? -carry : carry;
    int o = 0;
    if (c > 0)
      o = mp_add_ui(r, (mp_limb)c, nr) ? 1 : 0;
    else
      o = mp_sub_ui(r, (mp_limb)(-c), nr) ? -1 : 0;
    fft_wrap_carry(r, nr, neg ? -o : o, neg);
  }
}
