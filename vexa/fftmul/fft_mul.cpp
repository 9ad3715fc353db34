// The product front end: loading disk operands, the method choice by memory
// estimates, one FFT product (one or two levels), the CRT method, checksums
// and the statistics of the products.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "fftmul/fft_engine.h"
#include "fftmul/fftmul.h"
#include "nttmul/nttmul.h"

#define VX_UNIT "fftmul"

extern std::atomic<int64_t> fft_stat_count;
extern std::atomic<int64_t> fft_stat_len_sum;
extern std::atomic<int64_t> fft_stat_need_sum;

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

// Checksums are taken modulo 2^64 - 1, which divides B^m - 1: they hold for
// plain and cyclic products alike.
constexpr mp_limb CHKSUM_MODULUS = ~(mp_limb)0;

mp_limb chksum(mp_table *t, int64_t i, int64_t n) {
  return n > 0 ? mpt_mod1(t, i, n, CHKSUM_MODULUS, 0) : 0;
}

// Releases an operand the caller allowed us to consume; a disk operand loses
// its file rather than keeping reserved space.
void release_operand(mp_table *t) { mpt_resize(t, 0, 1); }

bool is_square(const mp_table *a, int64_t ai, int64_t na, const mp_table *b,
               int64_t bi, int64_t nb) {
  return a == b && ai == bi && na == nb;
}

int64_t smallest_7smooth_at_least(int64_t v) {
  int64_t best = INT64_MAX;
  for (int64_t p2 = 1; p2 < 7 * v; p2 *= 2)
    for (int64_t p3 = p2; p3 < 7 * v; p3 *= 3)
      for (int64_t p5 = p3; p5 < 7 * v; p5 *= 5)
        for (int64_t p7 = p5; p7 < 7 * v; p7 *= 7)
          if (p7 >= v && p7 < best) best = p7;
  return best;
}

}  // namespace

int64_t fft_choose_len(int64_t n, int64_t *need, int *bits, int mod) {
  const bits_row *row = mod ? wrapped_bits_table : plain_bits_table;
  while (row->bits != -1 && 64 * n + 64 > 2 * (int64_t)row->bits * row->maxlen)
    row++;
  if (row->bits == -1) return -1;
  int64_t b2 = 2 * (int64_t)row->bits;
  int64_t nd = (64 * n + b2 - 1) / b2;
  if (need) *need = nd + 1;
  if (bits) *bits = row->bits;
  int64_t v = nd / 64 + 1;
  return 64 * smallest_7smooth_at_least(v);
}

int64_t fft_mem_size(int64_t n, int square, int mod) {
  int64_t len = fft_choose_len(n, nullptr, nullptr, mod);
  if (len == -1) return FFT_MEM_IMPOSSIBLE;
  return square ? 16 * len : 32 * len;
}

int64_t fft_mul_mem_estimate(int64_t nr, const mp_table *a, int64_t ai,
                             int64_t na, const mp_table *b, int64_t bi,
                             int64_t nb, unsigned flags, fft_mul_method method,
                             mp_mul_kind kind) {
  int square = is_square(a, ai, na, b, bi, nb);
  int mod = mp_mul_kind_mod(kind);
  int disk = (flags & MP_MUL_DISK) != 0;
  int64_t e;
  switch (method) {
    case FFT_MUL_CRT:
    case NTT_MUL_CRT: {
      int64_t h = (nr + 1) / 2;
      e = method == FFT_MUL_CRT ? fft_mem_size(h, square, 1)
                                : ntt_mem_estimate(h, square, 1, disk);
      if (e >= FFT_MEM_IMPOSSIBLE) return FFT_MEM_IMPOSSIBLE;
      if (!square && (flags & MP_MUL_CONSUME_A))
        return e + 8 * (na > h ? na : h) - 8 * na;
      return e + 8 * h;
    }
    case FFT_MUL_SINGLE:
    case NTT_MUL_SINGLE:
      e = method == FFT_MUL_SINGLE ? fft_mem_size(nr, square, mod)
                                   : ntt_mem_estimate(nr, square, mod, disk);
      if (e >= FFT_MEM_IMPOSSIBLE) return FFT_MEM_IMPOSSIBLE;
      if (flags & MP_MUL_CONSUME_A) e -= 8 * na;
      return e;
  }
  VX_FATAL("unknown product method %d\n", (int)method);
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
                              int64_t fft_len, int bits, int neg, int mod) {
  const mp_limb *p = n > 0 ? t->limbs + i : nullptr;
  return mod ? limb_to_fft_modulo(p, n, fft_len, bits, neg)
             : limb_to_fft_normal(p, n, fft_len, bits, neg);
}

void fft_mul_core(mp_table *r, int64_t nr, mp_table *a, int64_t ai,
                  int64_t na, mp_table *b, int64_t bi, int64_t nb,
                  unsigned flags, int64_t fft_len, int bits,
                  mp_mul_kind kind) {
  VX_ASSERT(r != a && r != b);
  VX_ASSERT(!mpt_on_disk(a) && !mpt_on_disk(b));
  const int neg = mp_mul_kind_neg(kind), mod = mp_mul_kind_mod(kind);
  const bool square = is_square(a, ai, na, b, bi, nb);
  const bool two_level = fft_len > FFT_ONE_LEVEL_MAX;
  int64_t n1 = fft_len, n2 = 0;
  if (two_level) fft_two_level_split(fft_len, &n1, &n2);
  fft_cache_entry *e1 = fft_plan_get(n1);
  fft_cache_entry *e2 = two_level ? fft_plan_get(n2) : nullptr;
  const fft_plan *p1 = fft_entry_plan(e1);

  // The first operand's table is kept until the second is converted when
  // both ranges lie in one table.
  double *ca = operand_coeffs(a, ai, na, fft_len, bits, neg, mod);
  bool release_a = (flags & MP_MUL_CONSUME_A) != 0;
  if (release_a && (square || a != b)) {
    release_operand(a);
    release_a = false;
  }
  double *cb = nullptr;
  if (!two_level) {
    if (neg) apply_weights(ca, fft_len, false);
    fft_plan_forward(p1, ca);
    if (!square) {
      cb = operand_coeffs(b, bi, nb, fft_len, bits, neg, mod);
      if (release_a) release_operand(a);
      if (flags & MP_MUL_CONSUME_B) release_operand(b);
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
    fft_step(p1, ca, fft_len, n1, 1, neg);
    if (!square) {
      cb = operand_coeffs(b, bi, nb, fft_len, bits, neg, mod);
      if (release_a) release_operand(a);
      if (flags & MP_MUL_CONSUME_B) release_operand(b);
      fft_step(p1, cb, fft_len, n1, 1, neg);
    }
    fft_last_step(fft_entry_plan(e2), ca, square ? ca : cb, fft_len, n2, neg);
    if (cb) mp_free(cb, MP_TAG_FFT);
    fft_step(p1, ca, fft_len, n1, 0, neg);
  }
  if (fft_coeff_fault_hook) fft_coeff_fault_hook(ca, fft_len);
  int64_t rlen = neg && mod ? nr + 1 : nr;
  // Dropping the old contents first spares copying them into the new size.
  mpt_resize(r, 0, 1);
  mpt_resize(r, rlen, 1);
  fft_to_limb(r->limbs, nr, ca, fft_len, bits, neg, mod);
  mp_free(ca, MP_TAG_FFT);
  fft_plan_release(e1);
  fft_plan_release(e2);
}

// A single FFT product of the kind; returns the result length.
static int64_t single_fft(mp_table *r, int64_t nr, mp_table *a, int64_t ai,
                          int64_t na, mp_table *b, int64_t bi, int64_t nb,
                          unsigned flags, mp_mul_kind kind) {
  int mod = mp_mul_kind_mod(kind);
  int64_t need;
  int bits;
  int64_t len = fft_choose_len(nr, &need, &bits, mod);
  if (len < 0) VX_FATAL("product of %ld limbs too long for the FFT\n", (long)nr);
  if (mod) nr = 2 * bits * len / 64;
  if (mod && (na > 2 * nr || nb > 2 * nr)) {
    fprintf(stderr, "ERROR: na=%ld nb=%ld nr1=%ld\n", (long)na, (long)nb,
            (long)nr);
    abort();
  }
  fft_stat_count.fetch_add(1);
  fft_stat_len_sum.fetch_add(len);
  fft_stat_need_sum.fetch_add(need);
  fft_mul_core(r, nr, a, ai, na, b, bi, nb, flags, len, bits, kind);
  return nr;
}

// Two half-size wrapped FFT products joined into one modulo B^2m - 1.
static int64_t crt_fft(mp_table *r, int64_t nr, mp_table *a, int64_t ai,
                       int64_t na, mp_table *b, int64_t bi, int64_t nb,
                       unsigned flags, mp_mul_kind kind) {
  int64_t need;
  int bits;
  int64_t len = fft_choose_len(nr / 2 + (nr & 1), &need, &bits, 1);
  if (len < 0) VX_FATAL("product of %ld limbs too long for the FFT\n", (long)nr);
  int64_t n = 2 * bits * len;
  VX_ASSERT((n % (1 << 6)) == 0);
  int64_t m = n / 64;
  int64_t rn = mp_mul_kind_mod(kind) ? 2 * m : nr;
  if (na > 2 * m || nb > 2 * m) {
    fprintf(stderr, "ERROR: na=%ld nb=%ld nr1=%ld\n", (long)na, (long)nb,
            (long)rn);
    abort();
  }
  fft_stat_count.fetch_add(2);
  fft_stat_len_sum.fetch_add(2 * len);
  fft_stat_need_sum.fetch_add(2 * need);
  mp_table X, Y;
  mpt_init(&X);
  mpt_init(&Y);
  fft_mul_core(&X, m, a, ai, na, b, bi, nb, 0, len, bits, MP_MUL_CYCLIC);
  fft_mul_core(&Y, m, a, ai, na, b, bi, nb, flags, len, bits,
               MP_MUL_NEGACYCLIC);
  mpt_crt_combine(r, rn, &X, &Y, m, 1);
  return rn;
}

int64_t fft_mul_crt(mp_table *r, int64_t nr, mp_table *a, int64_t ai,
                    int64_t na, mp_table *b, int64_t bi, int64_t nb,
                    unsigned flags, mp_mul_kind kind) {
  VX_ASSERT(r != a && r != b);
  const int mod = mp_mul_kind_mod(kind), neg = mp_mul_kind_neg(kind);
  VX_ASSERT(mod || nr >= na + nb);
  VX_ASSERT(!mod || nr >= 1);
  const bool check = !(mod && neg) && !(flags & MP_MUL_DISK);
  mp_limb ca = 0, cb = 0;
  if (check) {
    ca = chksum(a, ai, na);
    cb = is_square(a, ai, na, b, bi, nb) ? ca : chksum(b, bi, nb);
  }
  int64_t rn;
  const int64_t free_mem = mp_get_free_memory();
  if (flags & MP_MUL_DISK) {
    // The transform data goes to disk: one NTT product when the disk has
    // room for it, else the CRT pair of half-size ones.  A negacyclic product
    // has no CRT form.
    int64_t disk_free = mp_disk_size - mp_mem_stats[MP_ROW_DISK].cur.load();
    if (neg || fft_mul_mem_estimate(nr, a, ai, na, b, bi, nb, flags,
                                    NTT_MUL_SINGLE, kind) <= disk_free)
      rn = ntt_mul(r, nr, a, ai, na, b, bi, nb, flags, kind);
    else
      rn = ntt_mul_crt(r, nr, a, ai, na, b, bi, nb, flags, kind);
  } else if (neg) {
    // Only a single transform computes a negacyclic product: the CRT methods
    // give results modulo B^2m - 1.  The NTT takes over when the FFT does not
    // fit (or cannot reach the length at all).
    if (fft_mul_mem_estimate(nr, a, ai, na, b, bi, nb, flags, FFT_MUL_SINGLE,
                             kind) <= free_mem)
      rn = single_fft(r, nr, a, ai, na, b, bi, nb, flags, kind);
    else
      rn = ntt_mul(r, nr, a, ai, na, b, bi, nb, flags, kind);
  } else if (fft_mul_mem_estimate(nr, a, ai, na, b, bi, nb, flags,
                                  FFT_MUL_SINGLE, kind) <= free_mem) {
    rn = single_fft(r, nr, a, ai, na, b, bi, nb, flags, kind);
  } else if (free_mem >= fft_mul_mem_estimate(nr, a, ai, na, b, bi, nb, flags,
                                              FFT_MUL_CRT, kind)) {
    rn = crt_fft(r, nr, a, ai, na, b, bi, nb, flags, kind);
  } else {
    rn = ntt_mul_crt(r, nr, a, ai, na, b, bi, nb, flags, kind);
  }
  if (check) {
    mp_limb cr = chksum(r, 0, rn);
    mp_limb want = (mp_limb)(((unsigned __int128)ca * cb) % CHKSUM_MODULUS);
    if (cr != want) {
      printf("Invalid chksum na=%ld nb=%ld nr=%ld mod=%d neg=%d\n", (long)na,
             (long)nb, (long)rn, mod, neg);
      fflush(stdout);
      abort();
    }
  }
  if (!(flags & MP_MUL_IN_RAM)) mpt_spill(r);
  return rn;
}

int64_t fft_mul_tab(mp_table *r, int64_t nr, mp_table *a, int64_t ai,
                    int64_t na, mp_table *b, int64_t bi, int64_t nb,
                    unsigned flags, mp_mul_kind kind) {
  VX_ASSERT(r != a && r != b);
  // The consumable operand goes first so that it is released early.
  if ((flags & (MP_MUL_CONSUME_A | MP_MUL_CONSUME_B)) == MP_MUL_CONSUME_B) {
    mp_table *t = a;
    a = b;
    b = t;
    int64_t ti = ai;
    ai = bi;
    bi = ti;
    int64_t tn = na;
    na = nb;
    nb = tn;
    flags = (flags & ~MP_MUL_CONSUME_B) | MP_MUL_CONSUME_A;
  }
  bool a_disk = mpt_on_disk(a), b_disk = mpt_on_disk(b);
  const bool ram_only = mp_disk_size == 0 || (flags & MP_MUL_IN_RAM);
  if (!a_disk && !b_disk) {
    if (ram_only || fft_mul_mem_estimate(nr, a, ai, na, b, bi, nb, flags,
                                         NTT_MUL_CRT, kind) <=
                        mp_get_free_memory())
      return fft_mul_crt(r, nr, a, ai, na, b, bi, nb, flags, kind);
    return fft_mul_crt(r, nr, a, ai, na, b, bi, nb, flags | MP_MUL_DISK, kind);
  }
  // Operands on disk come into RAM when the copies and the in-memory
  // product fit; otherwise the transform runs on disk.
  unsigned trial = flags;
  int64_t copies = 0;
  if (a_disk) {
    copies += 8 * na;
    trial |= MP_MUL_CONSUME_A;
  }
  if (b_disk) {
    copies += 8 * nb;
    trial |= MP_MUL_CONSUME_B;
  }
  if (!ram_only && fft_mul_mem_estimate(nr, a, ai, na, b, bi, nb, trial,
                                        NTT_MUL_CRT, kind) +
                           copies >
                       mp_get_free_memory())
    return fft_mul_crt(r, nr, a, ai, na, b, bi, nb, flags | MP_MUL_DISK, kind);

  bool square = is_square(a, ai, na, b, bi, nb);
  mp_table ta, tb;
  mp_table *xa = a, *xb = b;
  int64_t ia = ai, ib = bi;
  unsigned g = flags;
  if (a_disk) {
    mpt_init(&ta);
    mpt_new_ram(&ta, na);
    if (na > 0) mpt_copy(&ta, 0, a, ai, na);
    xa = &ta;
    ia = 0;
  }
  if (square) {
    xb = xa;
    ib = ia;
  } else if (b_disk) {
    mpt_init(&tb);
    mpt_new_ram(&tb, nb);
    if (nb > 0) mpt_copy(&tb, 0, b, bi, nb);
    xb = &tb;
    ib = 0;
  }
  // Both copies exist before either disk operand is released: the two
  // ranges may lie in one table.
  if (a_disk) {
    if (flags & MP_MUL_CONSUME_A) release_operand(a);
    g |= MP_MUL_CONSUME_A;
  }
  if (b_disk && !square) {
    if ((flags & MP_MUL_CONSUME_B) && b != a) release_operand(b);
    g |= MP_MUL_CONSUME_B;
  }
  int64_t rn = fft_mul_crt(r, nr, xa, ia, na, xb, ib, nb, g, kind);
  if (a_disk) mpt_clear(&ta);
  if (b_disk && !square) mpt_clear(&tb);
  return rn;
}
