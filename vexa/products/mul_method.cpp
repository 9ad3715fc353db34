// The method choice of a transform product: memory estimates, the methods
// in their order of speed (one FFT, the FFT pair, one NTT, the NTT pair; the
// disk transform when RAM is short), loading disk operands, and the check of
// every product with its second try by the NTT.
#include "products/products_internal.h"

#define VX_UNIT "fftmul"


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
      // The first half's result waits for the second.
      return e + 8 * h;
    }
    case FFT_MUL_SINGLE:
    case NTT_MUL_SINGLE:
      e = method == FFT_MUL_SINGLE ? fft_mem_size(nr, ops, kind)
                                   : ntt_mem_estimate(nr, ops, kind, store);
      return e;
  }
  VX_FATAL("unknown product method %d\n", (int)method);
}

namespace {

// The product by the method the memory estimates choose; *v receives what
// the method's own check found.
int64_t run_method(mp_table *r, int64_t nr, mp_table *a, int64_t ai,
                   int64_t na, mp_table *b, int64_t bi, int64_t nb,
                   unsigned flags, mp_mul_kind kind, mp_threads threads,
                   mp_mul_verdict *v) {
  const bool neg = mp_mul_kind_neg(kind);
  const int64_t free_mem = mp_get_free_memory();
  if (flags & MP_MUL_DISK) {
    // The transform data goes to disk: one NTT product when the disk has
    // room for it, else the CRT pair of half-size ones.  A negacyclic product
    // has no CRT form.
    int64_t disk_free = mp_cfg.disk_size - mp_mem_stats[MP_ROW_DISK].cur.load();
    if (neg || fft_mul_mem_estimate(nr, a, ai, na, b, bi, nb, flags,
                                    NTT_MUL_SINGLE, kind) <= disk_free)
      return ntt_mul(r, nr, a, ai, na, b, bi, nb, flags, kind, threads, v);
    return ntt_mul_crt(r, nr, a, ai, na, b, bi, nb, flags, kind, threads, v);
  }
  if (neg) {
    // Only a single transform computes a negacyclic product: the CRT methods
    // give results modulo B^2m - 1.  The NTT takes over when the FFT does not
    // fit (or cannot reach the length at all).
    if (fft_mul_mem_estimate(nr, a, ai, na, b, bi, nb, flags, FFT_MUL_SINGLE,
                             kind) <= free_mem)
      return fft_mul(r, nr, a, ai, na, b, bi, nb, flags, kind, threads, v);
    return ntt_mul(r, nr, a, ai, na, b, bi, nb, flags, kind, threads, v);
  }
  // The fastest method that fits, in the order measured on one thread
  // (bench/tune "methods" from 150 x 150 to 4M x 4M limbs, and whole-process
  // A/B runs of "tune method" from 1M to 4M limbs): the single FFT, the FFT
  // pair, the single NTT, the NTT pair.  Beyond 1M limbs the FFT pair spent
  // 1.07-1.35 times the single FFT's user time and less system time
  // (half-size arrays, fewer fresh pages to zero), 0.92-1.39 times its CPU
  // time: no size prefers it while the single fits.  The single NTT took
  // 0.78-0.82 times the NTT pair's CPU time (0.64-0.95 in the sweep) and the
  // FFT pair 0.84 times the single NTT's user time; the NTT pair, the method
  // of least memory, runs when nothing else fits.
  if (fft_mul_mem_estimate(nr, a, ai, na, b, bi, nb, flags, FFT_MUL_SINGLE,
                           kind) <= free_mem)
    return fft_mul(r, nr, a, ai, na, b, bi, nb, flags, kind, threads, v);
  if (fft_mul_mem_estimate(nr, a, ai, na, b, bi, nb, flags, FFT_MUL_CRT,
                           kind) <= free_mem)
    return fft_mul_crt_halves(r, nr, a, ai, na, b, bi, nb, flags, kind,
                              threads, v);
  if (fft_mul_mem_estimate(nr, a, ai, na, b, bi, nb, flags, NTT_MUL_SINGLE,
                           kind) <= free_mem)
    return ntt_mul(r, nr, a, ai, na, b, bi, nb, flags, kind, threads, v);
  return ntt_mul_crt(r, nr, a, ai, na, b, bi, nb, flags, kind, threads, v);
}

// The product again by the exact NTT: one transform when it fits where the
// first one ran, else the pair of half-size ones (a negacyclic product has
// only the single form).
int64_t run_ntt(mp_table *r, int64_t nr, mp_table *a, int64_t ai, int64_t na,
                mp_table *b, int64_t bi, int64_t nb, unsigned flags,
                mp_mul_kind kind, mp_threads threads, mp_mul_verdict *v) {
  const int64_t room = flags & MP_MUL_DISK
                           ? mp_cfg.disk_size -
                                 mp_mem_stats[MP_ROW_DISK].cur.load()
                           : mp_get_free_memory();
  if (mp_mul_kind_neg(kind) ||
      fft_mul_mem_estimate(nr, a, ai, na, b, bi, nb, flags, NTT_MUL_SINGLE,
                           kind) <= room)
    return ntt_mul(r, nr, a, ai, na, b, bi, nb, flags, kind, threads, v);
  return ntt_mul_crt(r, nr, a, ai, na, b, bi, nb, flags, kind, threads, v);
}

}  // namespace

int64_t fft_mul_crt(mp_table *r, int64_t nr, mp_table *a, int64_t ai,
                    int64_t na, mp_table *b, int64_t bi, int64_t nb,
                    unsigned flags, mp_mul_kind kind, mp_threads threads) {
  VX_ASSERT(r != a && r != b);
  const int mod = mp_mul_kind_mod(kind);
  VX_ASSERT(mod || nr >= na + nb);
  VX_ASSERT(!mod || nr >= 1);
  mul_check chk;
  mul_check_begin(&chk, a, ai, na, b, bi, nb, kind);
  // The operands stay until the product has passed its check: a product
  // that fails it is made again from them.
  const unsigned keep = flags & ~(MP_MUL_CONSUME_A | MP_MUL_CONSUME_B);
  mp_mul_verdict verdict;
  int64_t rn =
      run_method(r, nr, a, ai, na, b, bi, nb, keep, kind, threads, &verdict);
  for (int attempt = 0;; attempt++) {
    if (mul_result_fault_hook) mul_result_fault_hook(r, rn, attempt);
    if (verdict != MP_MUL_FAILED && mul_check_result(&chk, r, rn)) break;
    mul_check_failed(attempt, na, nb, rn, kind);
    rn = run_ntt(r, nr, a, ai, na, b, bi, nb, keep, kind, threads, &verdict);
  }
  if (flags & MP_MUL_CONSUME_A) mpt_release_operand(a);
  if ((flags & MP_MUL_CONSUME_B) && !(b == a && (flags & MP_MUL_CONSUME_A)))
    mpt_release_operand(b);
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
