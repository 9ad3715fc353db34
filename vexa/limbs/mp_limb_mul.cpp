// Products on limb arrays: the single-limb multiply kernels, the row-by-row
// basecase, Karatsuba and the general product of unbalanced operands.
// On x86-64 processors with BMI2 and ADX the single-limb kernels and the
// rows of the basecase are the assembly ones of mp_limb_x86.cpp.
#include <cstring>
#include <utility>

#include "limbs/limbs_internal.h"
#include "limbs/mp_limb_impl.h"

typedef unsigned __int128 mp_dlimb;

mp_limb mp_mul1_portable(mp_limb *r, const mp_limb *a, int64_t n, mp_limb b,
                         mp_limb c) {
  for (int64_t i = 0; i < n; i++) {
    mp_dlimb p = (mp_dlimb)a[i] * b + c;
    r[i] = (mp_limb)p;
    c = (mp_limb)(p >> 64);
  }
  return c;
}

mp_limb mp_addmul1_portable(mp_limb *r, const mp_limb *a, int64_t n,
                            mp_limb b) {
  mp_limb c = 0;
  for (int64_t i = 0; i < n; i++) {
    // a*b + r + c < 2^128: the sum cannot overflow the double limb.
    mp_dlimb p = (mp_dlimb)a[i] * b + r[i] + c;
    r[i] = (mp_limb)p;
    c = (mp_limb)(p >> 64);
  }
  return c;
}

mp_limb mp_submul1_portable(mp_limb *r, const mp_limb *a, int64_t n,
                            mp_limb b) {
  mp_limb c = 0;
  for (int64_t i = 0; i < n; i++) {
    mp_dlimb p = (mp_dlimb)a[i] * b + c;
    mp_limb lo = (mp_limb)p, x = r[i];
    r[i] = x - lo;
    c = (mp_limb)(p >> 64) + (x < lo);
  }
  return c;
}

bool mp_limb_cpu_has_mulx() {
#if defined(MP_LIMB_X86_KERNELS)
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx");
#else
  return false;
#endif
}

// Zero until start-up has probed the processor, so that any earlier caller
// safely takes the portable kernels.
int mp_limb_use_mulx = mp_limb_cpu_has_mulx() ? 1 : 0;

mp_limb mp_mul1(mp_limb *r, const mp_limb *a, int64_t n, mp_limb b,
                mp_limb c) {
#if defined(MP_LIMB_X86_KERNELS)
  if (mp_limb_use_mulx) return mp_mul1_mulx(r, a, n, b, c);
#endif
  return mp_mul1_portable(r, a, n, b, c);
}

mp_limb mp_addmul1(mp_limb *r, const mp_limb *a, int64_t n, mp_limb b) {
#if defined(MP_LIMB_X86_KERNELS)
  if (mp_limb_use_mulx) return mp_addmul1_mulx(r, a, n, b);
#endif
  return mp_addmul1_portable(r, a, n, b);
}

mp_limb mp_submul1(mp_limb *r, const mp_limb *a, int64_t n, mp_limb b) {
#if defined(MP_LIMB_X86_KERNELS)
  if (mp_limb_use_mulx) return mp_submul1_mulx(r, a, n, b);
#endif
  return mp_submul1_portable(r, a, n, b);
}

// Products of at most 2 x 2 limbs, written out: there the set-up of the rows
// costs more than the products (both kernels use them).
static inline mp_limb mul_tiny(mp_limb *r, const mp_limb *a, int64_t na,
                               const mp_limb *b, int64_t nb) {
  mp_dlimb p = (mp_dlimb)a[0] * b[0];
  r[0] = (mp_limb)p;
  if (na == 1) {
    r[1] = (mp_limb)(p >> 64);
    return r[1];
  }
  mp_dlimb q = (mp_dlimb)a[1] * b[0] + (mp_limb)(p >> 64);
  if (nb == 1) {
    r[1] = (mp_limb)q;
    r[2] = (mp_limb)(q >> 64);
    return r[2];
  }
  // 2 x 2: the second row a * b[1] added at limb 1.
  mp_dlimb s = (mp_dlimb)a[0] * b[1] + (mp_limb)q;
  r[1] = (mp_limb)s;
  mp_dlimb t = (mp_dlimb)a[1] * b[1] + (mp_limb)(q >> 64) + (mp_limb)(s >> 64);
  r[2] = (mp_limb)t;
  r[3] = (mp_limb)(t >> 64);
  return r[3];
}

static mp_limb mul_rows(mp_limb *r, const mp_limb *a, int64_t na,
                        const mp_limb *b, int64_t nb) {
  r[na] = mp_mul1(r, a, na, b[0], 0);
  for (int64_t i = 1; i < nb; i++) r[i + na] = mp_addmul1(r + i, a, na, b[i]);
  return r[na + nb - 1];
}

mp_limb mp_mul_basecase(mp_limb *r, const mp_limb *a, int64_t na,
                        const mp_limb *b, int64_t nb) {
  if (na < 1 || nb < 1) {
    int64_t n = (na > 0 ? na : 0) + (nb > 0 ? nb : 0);
    if (n > 0) memset(r, 0, n * sizeof(mp_limb));
    return 0;
  }
  // Rows over the shorter operand: fewer and longer rows.
  if (nb > na) {
    std::swap(a, b);
    std::swap(na, nb);
  }
  if (na <= 2) return mul_tiny(r, a, na, b, nb);
  if (nb == 1) return r[na] = mp_mul1(r, a, na, b[0], 0);
#if defined(MP_LIMB_X86_KERNELS)
  if (mp_limb_use_mulx) return mp_mul_basecase_mulx(r, a, na, b, nb);
#endif
  return mul_rows(r, a, na, b, nb);
}

namespace {
// Scratch of the products: the stack when it suffices, else accounted heap.
struct mul_scratch {
  mp_limb stack[MP_STACK_LIMBS];
  mp_limb *p;
  explicit mul_scratch(int64_t n) {
    p = stack;
    if (n > MP_STACK_LIMBS) {
      p = (mp_limb *)mp_malloc(n * (int64_t)sizeof(mp_limb), MP_TAG_MPT);
    }
  }
  ~mul_scratch() {
    if (p != stack) mp_free(p, MP_TAG_MPT);
  }
  mul_scratch(const mul_scratch &) = delete;
  mul_scratch &operator=(const mul_scratch &) = delete;
};

// Below this half length Karatsuba always stops recursing, whatever the
// tunable threshold says: a split needs two limbs.
constexpr int64_t KARATSUBA_MIN_HALF = 2;

void square_product(mp_limb *r, const mp_limb *a, const mp_limb *b,
                    int64_t n, bool recurse) {
  if (recurse)
    mp_mul_karatsuba(r, a, b, n);
  else
    mp_mul_basecase(r, a, n, b, n);
}
}  // namespace

void mp_mul_karatsuba(mp_limb *r, const mp_limb *a, const mp_limb *b,
                      int64_t n) {
  if (n < 2) {
    mp_mul_basecase(r, a, n, b, n);
    return;
  }
  int64_t m = (n + 1) / 2, h = n - m;
  mul_scratch scratch(4 * m);
  mp_limb *s = scratch.p;
  // s[0..m) = |a0 - a1|, s[m..2m) = |b0 - b1|, then P1 into s[2m..4m).
  int sa = mp_sub_abs(s, a, m, a + m, h);
  int sb = mp_sub_abs(s + m, b, m, b + m, h);
  bool recurse = m >= mp_karatsuba_threshold && m >= KARATSUBA_MIN_HALF;
  square_product(s + 2 * m, s, s + m, m, recurse);
  square_product(s, a, b, m, recurse);                  // P0
  square_product(r + 2 * m, a + m, b + m, h, recurse);  // P2
  memcpy(r, s, 2 * m * sizeof(mp_limb));

  // Middle term P0 + P2 -+ P1 = a0*b1 + a1*b0 >= 0, built in s[0..2m) with
  // its limb 2m in c, then added at r[m..).
  mp_limb c = mp_add(s, s, r + 2 * m, 2 * h, 0);
  c = mp_add_ui(s + 2 * h, c, 2 * (m - h));
  if (sa == sb)
    c -= mp_sub(s, s, s + 2 * m, 2 * m, 0);
  else
    c += mp_add(s, s, s + 2 * m, 2 * m, 0);
  c += mp_add(r + m, r + m, s, 2 * m, 0);
  mp_add_ui(r + 3 * m, c, 2 * n - 3 * m);
}

void mp_mul(mp_limb *r, const mp_limb *a, int64_t na, const mp_limb *b,
            int64_t nb) {
  VX_ASSERT(nb <= na);
  if (nb < mp_karatsuba_threshold || nb < 2) {
    mp_mul_basecase(r, a, na, b, nb);
    return;
  }
  mp_mul_karatsuba(r, a, b, nb);
  if (na == nb) return;
  // The rest of a in blocks of nb limbs; r[i..i+nb) already holds the upper
  // half of the previous block's product.
  mul_scratch scratch(2 * nb);
  mp_limb *s = scratch.p;
  for (int64_t i = nb; i < na;) {
    int64_t l = na - i < nb ? na - i : nb;
    if (l == nb)
      mp_mul_karatsuba(s, a + i, b, nb);
    else
      mp_mul(s, b, nb, a + i, l);   // a short last block is still Karatsuba-sized
    mp_limb c = mp_add(r + i, r + i, s, nb, 0);
    memcpy(r + i + nb, s + nb, l * sizeof(mp_limb));
    mp_add_ui(r + i + nb, c, l);
    i += l;
  }
}
