// The method choice of a transform product: memory estimates, the methods
// in their order (one FFT, the FFT pair, the NTT pair; the disk transform
// when RAM is short), loading disk operands, and the checksums.
#include "products/products_internal.h"

#define VX_UNIT "fftmul"

namespace {

// Checksums are taken modulo 2^64 - 1, which divides B^m - 1: they hold for
// plain and cyclic products alike.
constexpr mp_limb CHKSUM_MODULUS = ~(mp_limb)0;

mp_limb chksum(mp_table *t, int64_t i, int64_t n) {
  return n > 0 ? mpt_mod1(t, i, n, CHKSUM_MODULUS, 0) : 0;
}

}  // namespace

int64_t fft_mul_mem_estimate(int64_t nr, const mp_table *a, int64_t ai,
                             int64_t na, const mp_table *b, int64_t bi,
                             int64_t nb, unsigned flags, fft_mul_method method,
                             mp_mul_kind kind) {
  const bool square = mpt_is_square(a, ai, na, b, bi, nb);
  const mp_operands ops = square ? MP_OPERANDS_SQUARE : MP_OPERANDS_TWO;
  const mp_store store = flags & MP_MUL_DISK ? MP_STORE_DISK : MP_STORE_RAM;
  int64_t e;
  switch (method) {
    case FFT_MUL_CRT:
    case NTT_MUL_CRT: {
      int64_t h = (nr + 1) / 2;
      // The halves are wrapped products.
      e = method == FFT_MUL_CRT
              ? fft_mem_size(h, ops, MP_MUL_CYCLIC)
              : ntt_mem_estimate(h, ops, MP_MUL_CYCLIC, store);
      if (e >= FFT_MEM_IMPOSSIBLE) return FFT_MEM_IMPOSSIBLE;
      if (!square && (flags & MP_MUL_CONSUME_A))
        return e + 8 * (na > h ? na : h) - 8 * na;
      return e + 8 * h;
    }
    case FFT_MUL_SINGLE:
    case NTT_MUL_SINGLE:
      e = method == FFT_MUL_SINGLE ? fft_mem_size(nr, ops, kind)
                                   : ntt_mem_estimate(nr, ops, kind, store);
      if (e >= FFT_MEM_IMPOSSIBLE) return FFT_MEM_IMPOSSIBLE;
      if (flags & MP_MUL_CONSUME_A) e -= 8 * na;
      return e;
  }
  VX_FATAL("unknown product method %d\n", (int)method);
}

int64_t fft_mul_crt(mp_table *r, int64_t nr, mp_table *a, int64_t ai,
                    int64_t na, mp_table *b, int64_t bi, int64_t nb,
                    unsigned flags, mp_mul_kind kind, mp_threads threads) {
  VX_ASSERT(r != a && r != b);
  const int mod = mp_mul_kind_mod(kind), neg = mp_mul_kind_neg(kind);
  VX_ASSERT(mod || nr >= na + nb);
  VX_ASSERT(!mod || nr >= 1);
  const bool check = !(mod && neg) && !(flags & MP_MUL_DISK);
  mp_limb ca = 0, cb = 0;
  if (check) {
    ca = chksum(a, ai, na);
    cb = mpt_is_square(a, ai, na, b, bi, nb) ? ca : chksum(b, bi, nb);
  }
  int64_t rn;
  const int64_t free_mem = mp_get_free_memory();
  if (flags & MP_MUL_DISK) {
    // The transform data goes to disk: one NTT product when the disk has
    // room for it, else the CRT pair of half-size ones.  A negacyclic product
    // has no CRT form.
    int64_t disk_free = mp_cfg.disk_size - mp_mem_stats[MP_ROW_DISK].cur.load();
    if (neg || fft_mul_mem_estimate(nr, a, ai, na, b, bi, nb, flags,
                                    NTT_MUL_SINGLE, kind) <= disk_free)
      rn = ntt_mul(r, nr, a, ai, na, b, bi, nb, flags, kind, threads);
    else
      rn = ntt_mul_crt(r, nr, a, ai, na, b, bi, nb, flags, kind, threads);
  } else if (neg) {
    // Only a single transform computes a negacyclic product: the CRT methods
    // give results modulo B^2m - 1.  The NTT takes over when the FFT does not
    // fit (or cannot reach the length at all).
    if (fft_mul_mem_estimate(nr, a, ai, na, b, bi, nb, flags, FFT_MUL_SINGLE,
                             kind) <= free_mem)
      rn = fft_mul(r, nr, a, ai, na, b, bi, nb, flags, kind, threads);
    else
      rn = ntt_mul(r, nr, a, ai, na, b, bi, nb, flags, kind, threads);
  } else if (fft_mul_mem_estimate(nr, a, ai, na, b, bi, nb, flags,
                                  FFT_MUL_SINGLE, kind) <= free_mem) {
    rn = fft_mul(r, nr, a, ai, na, b, bi, nb, flags, kind, threads);
  } else if (free_mem >= fft_mul_mem_estimate(nr, a, ai, na, b, bi, nb, flags,
                                              FFT_MUL_CRT, kind)) {
    rn = fft_mul_crt_halves(r, nr, a, ai, na, b, bi, nb, flags, kind, threads);
  } else {
    rn = ntt_mul_crt(r, nr, a, ai, na, b, bi, nb, flags, kind, threads);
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
  // The threads the asking thread may give its products, read once here and
  // passed to the transform.
  const mp_threads threads = fft_product_threads();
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
  const bool ram_only = mp_cfg.disk_size == 0 || (flags & MP_MUL_IN_RAM);
  if (!a_disk && !b_disk) {
    if (ram_only || fft_mul_mem_estimate(nr, a, ai, na, b, bi, nb, flags,
                                         NTT_MUL_CRT, kind) <=
                        mp_get_free_memory())
      return fft_mul_crt(r, nr, a, ai, na, b, bi, nb, flags, kind, threads);
    return fft_mul_crt(r, nr, a, ai, na, b, bi, nb, flags | MP_MUL_DISK, kind,
                       threads);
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
    return fft_mul_crt(r, nr, a, ai, na, b, bi, nb, flags | MP_MUL_DISK, kind,
                       threads);

  bool square = mpt_is_square(a, ai, na, b, bi, nb);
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
    if (flags & MP_MUL_CONSUME_A) mpt_release_operand(a);
    g |= MP_MUL_CONSUME_A;
  }
  if (b_disk && !square) {
    if ((flags & MP_MUL_CONSUME_B) && b != a) mpt_release_operand(b);
    g |= MP_MUL_CONSUME_B;
  }
  int64_t rn = fft_mul_crt(r, nr, xa, ia, na, xb, ib, nb, g, kind, threads);
  if (a_disk) mpt_clear(&ta);
  if (b_disk && !square) mpt_clear(&tb);
  return rn;
}
