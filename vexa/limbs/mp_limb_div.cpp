// Divisions on limb arrays: by a single limb (quotient, remainder, remainder
// of a number in another radix), exact division by an odd limb or an
// odd-based multi-limb divisor, and the schoolbook division.
//
// Long single-limb divisions avoid the hardware divide: the divisor is
// normalised (bit 63 set), its reciprocal v = floor((2^128-1)/d) - 2^64 is
// computed once, and each 128-by-64 step is a multiplication by v with a
// correction (Moller and Granlund, "Improved division by invariant
// integers").  A dividend shifted by the same amount is formed on the fly.
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <array>
#include <cstring>

#include "limbs/limbs_internal.h"
#include "limbs/mp_limb_impl.h"

typedef unsigned __int128 mp_dlimb;

std::atomic<uint64_t> mp_div_addback_count{0};

namespace {
// Operands up to this many limbs are divided by the hardware instruction:
// computing a reciprocal does not pay for itself.
constexpr int64_t DIV1_HARDWARE_MAX_LIMBS = 2;

// (hi*B + lo) div d with remainder; needs hi < d.
inline mp_limb div_hw(mp_limb hi, mp_limb lo, mp_limb d, mp_limb *rem) {
#if defined(__x86_64__)
  mp_limb q, r;
  __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d) : "cc");
  *rem = r;
  return q;
#else
  mp_dlimb n = ((mp_dlimb)hi << 64) | lo;
  *rem = (mp_limb)(n % d);
  return (mp_limb)(n / d);
#endif
}

// floor((2^128 - 1) / d) - 2^64 for d with bit 63 set.
inline mp_limb reciprocal(mp_limb d) {
  mp_limb rem;
  return div_hw(~d, ~(mp_limb)0, d, &rem);
}

// (u1*B + u0) div d with remainder, for normalised d with reciprocal v and
// u1 < d.
inline mp_limb div_preinv(mp_limb u1, mp_limb u0, mp_limb d, mp_limb v,
                          mp_limb *rem) {
  mp_dlimb p = (mp_dlimb)v * u1 + (((mp_dlimb)u1 << 64) | u0);
  mp_limb q1 = (mp_limb)(p >> 64) + 1, q0 = (mp_limb)p;
  mp_limb r = u0 - q1 * d;
  if (r > q0) {  // the estimate was one too high
    q1--;
    r += d;
  }
  if (__builtin_expect(r >= d, 0)) {  // rare: one too low
    q1++;
    r -= d;
  }
  *rem = r;
  return q1;
}

constexpr std::array<uint8_t, 128> make_inverse_table() {
  std::array<uint8_t, 128> t{};
  for (unsigned i = 0; i < 128; i++) {
    unsigned d = 2 * i + 1;
    for (unsigned x = 1; x < 256; x += 2)
      if (((d * x) & 255) == 1) t[i] = (uint8_t)x;
  }
  return t;
}
// Inverses modulo 256 of the odd numbers 1, 3, ..., 255.
constexpr std::array<uint8_t, 128> odd_inverse_table = make_inverse_table();
}  // namespace

mp_limb mp_inv_odd(mp_limb d) {
  VX_DASSERT((d & 1) != 0);
  mp_limb x = odd_inverse_table[(d & 255) >> 1];
  x *= 2 - d * x;  // 16 bits
  x *= 2 - d * x;  // 32 bits
  x *= 2 - d * x;  // 64 bits
  return x;
}

mp_limb mp_div1(mp_limb *q, const mp_limb *a, int64_t n, mp_limb d,
                mp_limb r) {
  VX_DASSERT(r < d);
  if (n < 1) return r;
  if (d == 2) return mp_shr(q, a, n, 1, r) >> 63;
  if (n <= DIV1_HARDWARE_MAX_LIMBS) {
    for (int64_t i = n - 1; i >= 0; i--) q[i] = div_hw(r, a[i], d, &r);
    return r;
  }
  int s = __builtin_clzll(d);
  mp_limb dn = d << s, v = reciprocal(dn);
  if (s == 0) {
    for (int64_t i = n - 1; i >= 0; i--) q[i] = div_preinv(r, a[i], dn, v, &r);
    return r;
  }
  int back = 64 - s;
  // r < d, so the shifted top stays below the shifted divisor.
  r = (r << s) | (a[n - 1] >> back);
  for (int64_t i = n - 1; i > 0; i--) {
    mp_limb u0 = (a[i] << s) | (a[i - 1] >> back);
    q[i] = div_preinv(r, u0, dn, v, &r);
  }
  q[0] = div_preinv(r, a[0] << s, dn, v, &r);
  return r >> s;
}

// s + x modulo 2^64 - 1, with 2^64 - 1 kept as a form of 0.
static inline mp_limb add_end_around(mp_limb s, mp_limb x) {
  s += x;
  return s + (s < x);
}

// a mod (2^64 - 1) plus r.  B = 1 mod 2^64 - 1, so this is the sum of the
// limbs with end-around carry.  Summed as 32-bit halves, in blocks short
// enough that no sum of halves overflows, it has no carry chain from limb to
// limb (100K limbs: 64 -> 18 us).
static mp_limb mod_all_ones(const mp_limb *a, int64_t n, mp_limb r) {
  constexpr int64_t BLOCK = int64_t(1) << 31;
  mp_limb s = r;
  for (int64_t i0 = 0; i0 < n; i0 += BLOCK) {
    int64_t i1 = n - i0 < BLOCK ? n : i0 + BLOCK;
    mp_limb lo = 0, hi = 0;
    int64_t i = i0;
#ifdef __SSE2__
    const __m128i low_half = _mm_set1_epi64x(0xffffffff);
    __m128i vlo[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
    __m128i vhi[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
    for (; i + 4 <= i1; i += 4) {
      for (int k = 0; k < 2; k++) {
        __m128i x = _mm_loadu_si128((const __m128i *)(a + i + 2 * k));
        vlo[k] = _mm_add_epi64(vlo[k], _mm_and_si128(x, low_half));
        vhi[k] = _mm_add_epi64(vhi[k], _mm_srli_epi64(x, 32));
      }
    }
    __m128i tl = _mm_add_epi64(vlo[0], vlo[1]);
    __m128i th = _mm_add_epi64(vhi[0], vhi[1]);
    lo = (mp_limb)_mm_cvtsi128_si64(tl) +
         (mp_limb)_mm_cvtsi128_si64(_mm_unpackhi_epi64(tl, tl));
    hi = (mp_limb)_mm_cvtsi128_si64(th) +
         (mp_limb)_mm_cvtsi128_si64(_mm_unpackhi_epi64(th, th));
#endif
    for (; i < i1; i++) {
      lo += a[i] & 0xffffffffu;
      hi += a[i] >> 32;
    }
    // hi * 2^32 = (hi >> 32) * 2^64 + (hi << 32) = (hi >> 32) + (hi << 32).
    s = add_end_around(s, lo);
    s = add_end_around(s, hi >> 32);
    s = add_end_around(s, hi << 32);
  }
  return s == ~(mp_limb)0 ? 0 : s;
}

mp_limb mp_mod1(const mp_limb *a, int64_t n, mp_limb d, mp_limb r) {
  VX_DASSERT(r < d);
  if (n < 1) return r;
  if (d == ~(mp_limb)0) return mod_all_ones(a, n, r);
  if (d == MP_P61) return mp_mod_p61(a, n, r);
  if (n <= DIV1_HARDWARE_MAX_LIMBS) {
    for (int64_t i = n - 1; i >= 0; i--) div_hw(r, a[i], d, &r);
    return r;
  }
  int s = __builtin_clzll(d);
  mp_limb dn = d << s, v = reciprocal(dn);
  if (s == 0) {
    for (int64_t i = n - 1; i >= 0; i--) div_preinv(r, a[i], dn, v, &r);
    return r;
  }
  int back = 64 - s;
  r = (r << s) | (a[n - 1] >> back);
  for (int64_t i = n - 1; i > 0; i--)
    div_preinv(r, (a[i] << s) | (a[i - 1] >> back), dn, v, &r);
  div_preinv(r, a[0] << s, dn, v, &r);
  return r >> s;
}

mp_limb mp_rem1_base(const mp_limb *a, int64_t n, mp_limb b, mp_limb r,
                     mp_limb base) {
  VX_ASSERT(r < b);
  VX_ASSERT(b < base);
  // r < b gives r*base + a[i] < b*2^64, so every step's high limb is below b.
  if (n > DIV1_HARDWARE_MAX_LIMBS && (b >> 63) != 0) {
    mp_limb v = reciprocal(b);
    for (int64_t i = n - 1; i >= 0; i--) {
      mp_dlimb t = (mp_dlimb)r * base + a[i];
      div_preinv((mp_limb)(t >> 64), (mp_limb)t, b, v, &r);
    }
    return r;
  }
  for (int64_t i = n - 1; i >= 0; i--) {
    mp_dlimb t = (mp_dlimb)r * base + a[i];
    div_hw((mp_limb)(t >> 64), (mp_limb)t, b, &r);
  }
  return r;
}

mp_limb mp_divexact1(mp_limb *q, const mp_limb *a, int64_t n, mp_limb d,
                     mp_limb c) {
  VX_ASSERT((d & 1) != 0);
  mp_limb inv = mp_inv_odd(d);
  for (int64_t i = 0; i < n; i++) {
    mp_limb x = a[i];
    mp_limb qi = (x - c) * inv;
    q[i] = qi;
    c = (mp_limb)(((mp_dlimb)qi * d) >> 64) + (x < c);
  }
  return c;
}

void mp_divexact(mp_limb *q, mp_limb *a, int64_t n, const mp_limb *d,
                 int64_t dn) {
  if (n < 1) return;
  VX_ASSERT(dn >= 1 && (d[0] & 1) != 0);
  mp_limb inv = mp_inv_odd(d[0]);
  for (int64_t i = 0; i < n; i++) {
    mp_limb qi = inv * a[i];  // makes limb i vanish
    int64_t left = n - i;
    if (left <= dn) {
      mp_submul1(a + i, d, left, qi);
    } else {
      mp_limb borrow = mp_submul1(a + i, d, dn, qi);
      mp_sub_ui(a + i + dn, borrow, left - dn);
    }
    q[i] = qi;  // after the update: q may be a
  }
}

void mp_div(mp_limb *q, mp_limb *rem, const mp_limb *a, int64_t na,
            const mp_limb *b, int64_t nb) {
  VX_ASSERT(nb >= 1 && na >= nb);
  {
    mp_limb r = b[nb - 1];
    VX_ASSERT(r != 0);
  }
  if (nb == 1) {
    rem[0] = mp_div1(q, a, na, b[0], 0);
    return;
  }
  mp_limb w_stack[MP_STACK_LIMBS], d_stack[MP_STACK_LIMBS];
  mp_limb *w = w_stack, *dcopy = nullptr;
  if (na + 1 > MP_STACK_LIMBS) {
    w = (mp_limb *)mp_malloc((na + 1) * (int64_t)sizeof(mp_limb), MP_TAG_MPT);
  }
  int s = __builtin_clzll(b[nb - 1]);
  const mp_limb *d = b;
  if (s > 0) {
    dcopy = d_stack;
    if (nb > MP_STACK_LIMBS) {
      dcopy = (mp_limb *)mp_malloc(nb * (int64_t)sizeof(mp_limb), MP_TAG_MPT);
    }
    mp_shl(dcopy, b, nb, s, 0);
    d = dcopy;
    w[na] = mp_shl(w, a, na, s, 0);
  } else {
    memcpy(w, a, na * sizeof(mp_limb));
    w[na] = 0;
  }

  mp_limb d1 = d[nb - 1], v = reciprocal(d1);
  for (int64_t j = na - nb; j >= 0; j--) {
    mp_limb t = w[j + nb], qhat, ignored;
    // The remainder so far is below d*B, so t <= d1; the estimate is at most
    // two above the true quotient limb.
    if (t >= d1)
      qhat = ~(mp_limb)0;
    else
      qhat = div_preinv(t, w[j + nb - 1], d1, v, &ignored);
    mp_limb borrow = mp_submul1(w + j, d, nb, qhat);
    w[j + nb] = t - borrow;
    if (t < borrow) {
      // Negative: add d back until the top limb returns to zero.
      int addbacks = 0;
      for (;;) {
        qhat--;
        addbacks++;
        if (mp_add(w + j, w + j, d, nb, 0) && ++w[j + nb] == 0) break;
      }
      VX_DASSERT(addbacks <= 2);
      mp_div_addback_count.fetch_add(addbacks, std::memory_order_relaxed);
    }
    q[j] = qhat;
  }

  if (s > 0)
    mp_shr(rem, w, nb, s, 0);
  else
    memcpy(rem, w, nb * sizeof(mp_limb));
  if (w != w_stack) mp_free(w, MP_TAG_MPT);
  if (dcopy && dcopy != d_stack) mp_free(dcopy, MP_TAG_MPT);
}
