// Products on limb arrays: the single-limb multiply kernels, the row-by-row
// basecase, Karatsuba and the general product of unbalanced operands.
// On x86-64 processors with BMI2 and ADX the kernels keep two carry chains
// in flight (adox for the product limbs, adcx for the accumulation), four
// limbs per iteration.
#include <cstring>

#include "mplib/mp_internal.h"
#include "mplib/mp_limb_impl.h"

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
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx");
#else
  return false;
#endif
}

// Zero until start-up has probed the processor, so that any earlier caller
// safely takes the portable kernels.
int mp_limb_use_mulx = mp_limb_cpu_has_mulx() ? 1 : 0;

#if defined(__x86_64__)
// The block kernels below handle blocks >= 1 groups of four limbs and take
// the carry limb of the limbs before them in c.  Each block loads its four
// source limbs before storing, so r may equal a.

static inline mp_limb mul1_blocks_x86(mp_limb *r, const mp_limb *a,
                                      uint64_t blocks, mp_limb b, mp_limb c) {
  mp_limb l0, l1, l2, l3, h0, h1;
  __asm__ volatile(
      "xorl %k[l0], %k[l0]\n\t"  // CF = 0
      ".p2align 4\n"
      "1:\n\t"
      "mulxq (%[a]), %[l0], %[h0]\n\t"
      "mulxq 8(%[a]), %[l1], %[h1]\n\t"
      "adcxq %[c], %[l0]\n\t"
      "adcxq %[h0], %[l1]\n\t"
      "mulxq 16(%[a]), %[l2], %[h0]\n\t"
      "mulxq 24(%[a]), %[l3], %[c]\n\t"
      "adcxq %[h1], %[l2]\n\t"
      "adcxq %[h0], %[l3]\n\t"
      "movq %[l0], (%[r])\n\t"
      "movq %[l1], 8(%[r])\n\t"
      "movq %[l2], 16(%[r])\n\t"
      "movq %[l3], 24(%[r])\n\t"
      "leaq 32(%[a]), %[a]\n\t"
      "leaq 32(%[r]), %[r]\n\t"
      "decq %[k]\n\t"  // dec leaves CF alone
      "jnz 1b\n\t"
      "adcq $0, %[c]\n\t"
      : [r] "+r"(r), [a] "+r"(a), [k] "+r"(blocks), [c] "+r"(c),
        [l0] "=&r"(l0), [l1] "=&r"(l1), [l2] "=&r"(l2), [l3] "=&r"(l3),
        [h0] "=&r"(h0), [h1] "=&r"(h1)
      : "d"(b)
      : "cc", "memory");
  return c;
}

// The loop counter lives in rcx and is tested with jrcxz because dec would
// clobber the OF chain.
static inline mp_limb addmul1_blocks_x86(mp_limb *r, const mp_limb *a,
                                         uint64_t blocks, mp_limb b,
                                         mp_limb c) {
  mp_limb l0, l1, l2, l3, h0, h1;
  __asm__ volatile(
      "xorl %k[l0], %k[l0]\n\t"  // CF = OF = 0
      ".p2align 4\n"
      "1:\n\t"
      "mulxq (%[a]), %[l0], %[h0]\n\t"
      "mulxq 8(%[a]), %[l1], %[h1]\n\t"
      "adoxq %[c], %[l0]\n\t"
      "adoxq %[h0], %[l1]\n\t"
      "mulxq 16(%[a]), %[l2], %[h0]\n\t"
      "mulxq 24(%[a]), %[l3], %[c]\n\t"
      "adoxq %[h1], %[l2]\n\t"
      "adoxq %[h0], %[l3]\n\t"
      "adcxq (%[r]), %[l0]\n\t"
      "adcxq 8(%[r]), %[l1]\n\t"
      "adcxq 16(%[r]), %[l2]\n\t"
      "adcxq 24(%[r]), %[l3]\n\t"
      "movq %[l0], (%[r])\n\t"
      "movq %[l1], 8(%[r])\n\t"
      "movq %[l2], 16(%[r])\n\t"
      "movq %[l3], 24(%[r])\n\t"
      "leaq 32(%[a]), %[a]\n\t"
      "leaq 32(%[r]), %[r]\n\t"
      "leaq -1(%%rcx), %%rcx\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n"
      "2:\n\t"
      "movl $0, %k[l0]\n\t"
      "adoxq %[l0], %[c]\n\t"
      "adcxq %[l0], %[c]\n\t"
      : [r] "+r"(r), [a] "+r"(a), "+c"(blocks), [c] "+r"(c), [l0] "=&r"(l0),
        [l1] "=&r"(l1), [l2] "=&r"(l2), [l3] "=&r"(l3), [h0] "=&r"(h0),
        [h1] "=&r"(h1)
      : "d"(b)
      : "cc", "memory");
  return c;
}

// r - p is computed as r + ~p + 1 so that the subtraction can ride the adcx
// chain (sbb would clobber OF); CF = 1 then means "no borrow".
static inline mp_limb submul1_blocks_x86(mp_limb *r, const mp_limb *a,
                                         uint64_t blocks, mp_limb b,
                                         mp_limb c) {
  mp_limb l0, l1, l2, l3, h0, h1;
  __asm__ volatile(
      "xorl %k[l0], %k[l0]\n\t"  // OF = 0
      "stc\n\t"
      ".p2align 4\n"
      "1:\n\t"
      "mulxq (%[a]), %[l0], %[h0]\n\t"
      "mulxq 8(%[a]), %[l1], %[h1]\n\t"
      "adoxq %[c], %[l0]\n\t"
      "adoxq %[h0], %[l1]\n\t"
      "mulxq 16(%[a]), %[l2], %[h0]\n\t"
      "mulxq 24(%[a]), %[l3], %[c]\n\t"
      "adoxq %[h1], %[l2]\n\t"
      "adoxq %[h0], %[l3]\n\t"
      "notq %[l0]\n\t"
      "notq %[l1]\n\t"
      "notq %[l2]\n\t"
      "notq %[l3]\n\t"
      "adcxq (%[r]), %[l0]\n\t"
      "adcxq 8(%[r]), %[l1]\n\t"
      "adcxq 16(%[r]), %[l2]\n\t"
      "adcxq 24(%[r]), %[l3]\n\t"
      "movq %[l0], (%[r])\n\t"
      "movq %[l1], 8(%[r])\n\t"
      "movq %[l2], 16(%[r])\n\t"
      "movq %[l3], 24(%[r])\n\t"
      "leaq 32(%[a]), %[a]\n\t"
      "leaq 32(%[r]), %[r]\n\t"
      "leaq -1(%%rcx), %%rcx\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n"
      "2:\n\t"
      "movl $0, %k[l0]\n\t"
      "adoxq %[l0], %[c]\n\t"
      "sbbq $-1, %[c]\n\t"  // c + 1 - CF
      : [r] "+r"(r), [a] "+r"(a), "+c"(blocks), [c] "+r"(c), [l0] "=&r"(l0),
        [l1] "=&r"(l1), [l2] "=&r"(l2), [l3] "=&r"(l3), [h0] "=&r"(h0),
        [h1] "=&r"(h1)
      : "d"(b)
      : "cc", "memory");
  return c;
}
#endif

mp_limb mp_mul1(mp_limb *r, const mp_limb *a, int64_t n, mp_limb b,
                mp_limb c) {
#if defined(__x86_64__)
  if (n >= 4 && mp_limb_use_mulx) {
    uint64_t blocks = (uint64_t)n >> 2;
    c = mul1_blocks_x86(r, a, blocks, b, c);
    int64_t done = (int64_t)blocks * 4;
    r += done, a += done, n -= done;
  }
#endif
  return mp_mul1_portable(r, a, n, b, c);
}

// Finishes the limbs after the blocks, entering with the carry limb c.
static inline mp_limb addmul1_tail(mp_limb *r, const mp_limb *a, int64_t n,
                                   mp_limb b, mp_limb c) {
  for (int64_t i = 0; i < n; i++) {
    mp_dlimb p = (mp_dlimb)a[i] * b + r[i] + c;
    r[i] = (mp_limb)p;
    c = (mp_limb)(p >> 64);
  }
  return c;
}

static inline mp_limb submul1_tail(mp_limb *r, const mp_limb *a, int64_t n,
                                   mp_limb b, mp_limb c) {
  for (int64_t i = 0; i < n; i++) {
    mp_dlimb p = (mp_dlimb)a[i] * b + c;
    mp_limb lo = (mp_limb)p, x = r[i];
    r[i] = x - lo;
    c = (mp_limb)(p >> 64) + (x < lo);
  }
  return c;
}

mp_limb mp_addmul1(mp_limb *r, const mp_limb *a, int64_t n, mp_limb b) {
  mp_limb c = 0;
#if defined(__x86_64__)
  if (n >= 4 && mp_limb_use_mulx) {
    uint64_t blocks = (uint64_t)n >> 2;
    c = addmul1_blocks_x86(r, a, blocks, b, 0);
    int64_t done = (int64_t)blocks * 4;
    r += done, a += done, n -= done;
  }
#endif
  return addmul1_tail(r, a, n, b, c);
}

mp_limb mp_submul1(mp_limb *r, const mp_limb *a, int64_t n, mp_limb b) {
  mp_limb c = 0;
#if defined(__x86_64__)
  if (n >= 4 && mp_limb_use_mulx) {
    uint64_t blocks = (uint64_t)n >> 2;
    c = submul1_blocks_x86(r, a, blocks, b, 0);
    int64_t done = (int64_t)blocks * 4;
    r += done, a += done, n -= done;
  }
#endif
  return submul1_tail(r, a, n, b, c);
}

mp_limb mp_mul_basecase(mp_limb *r, const mp_limb *a, int64_t na,
                        const mp_limb *b, int64_t nb) {
  if (na < 1 || nb < 1) {
    int64_t n = (na > 0 ? na : 0) + (nb > 0 ? nb : 0);
    if (n > 0) memset(r, 0, n * sizeof(mp_limb));
    return 0;
  }
  r[na] = mp_mul1(r, a, na, b[0], 0);
  for (int64_t i = 1; i < nb; i++) r[i + na] = mp_addmul1(r + i, a, na, b[i]);
  return r[na + nb - 1];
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
      if (!p) VX_FATAL("cannot allocate %ld limbs of product scratch\n", (long)n);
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
      mp_mul_basecase(s, b, nb, a + i, l);
    mp_limb c = mp_add(r + i, r + i, s, nb, 0);
    memcpy(r + i + nb, s + nb, l * sizeof(mp_limb));
    mp_add_ui(r + i + nb, c, l);
    i += l;
  }
}
