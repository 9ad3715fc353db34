// Products of table ranges: the choice between the direct limb product, the
// transform front end and, for operands on disk, loading them into RAM,
// streaming the long operand against a short one, or the disk transform.
#include <cstring>

#include "products/products_internal.h"

#define VX_UNIT "mplib"

// The estimate that bounds every transform method is asked for.
constexpr fft_mul_method MUL_ESTIMATE_METHOD = NTT_MUL_CRT;
// The streamed product takes chunks of about a tenth of the free memory
// (bytes read as limbs), leaving room for the chunk's product and its scratch.
constexpr int64_t STREAM_CHUNK_DIVISOR = 10;

static void copy_to_ram(mp_table *dst, mp_table *src, int64_t i, int64_t n) {
  mpt_init(dst);
  mpt_new_ram(dst, n);
  if (n > 0) mpt_copy(dst, 0, src, i, n);
}

void mpt_mul(mp_table *tab_r, mp_table *tab_a, int64_t a_index, int64_t a_len,
             mp_table *tab_b, int64_t b_index, int64_t b_len, unsigned flags) {
  VX_ASSERT(b_len <= a_len);
  VX_ASSERT(tab_r != tab_a && tab_r != tab_b);
  if (mpt_on_disk(tab_a) || mpt_on_disk(tab_b)) {
    mpt_mul_disk(tab_r, tab_a, a_index, a_len, tab_b, b_index, b_len, flags);
    return;
  }
  if (b_len >= mp_fft_threshold) {
    fft_mul_tab(tab_r, a_len + b_len, tab_a, a_index, a_len, tab_b, b_index,
                b_len, flags, MP_MUL_FULL);
    return;
  }
  mpt_resize(tab_r, a_len + b_len, MP_PLACE_RAM);
  if (b_len <= 0) {
    if (a_len > 0) memset(tab_r->limbs, 0, 8 * a_len);
    return;
  }
  mp_mul(tab_r->limbs, tab_a->limbs + a_index, a_len, tab_b->limbs + b_index,
         b_len);
}

void mpt_mul_disk(mp_table *tab_r, mp_table *tab_a, int64_t a_index,
                  int64_t a_len, mp_table *tab_b, int64_t b_index,
                  int64_t b_len, unsigned flags) {
  bool square = tab_a == tab_b && a_index == b_index && a_len == b_len;
  bool a_disk = mpt_on_disk(tab_a), b_disk = mpt_on_disk(tab_b);
  unsigned f = flags;
  int64_t extra = 0;
  if (a_disk) {
    f |= MP_MUL_CONSUME_A;
    extra += 8 * a_len;
  }
  if (!square && b_disk) {
    f |= MP_MUL_CONSUME_B;
    extra += 8 * b_len;
  }
  int64_t est = fft_mul_mem_estimate(a_len + b_len, tab_a, a_index, a_len,
                                     tab_b, b_index, b_len, f,
                                     MUL_ESTIMATE_METHOD, MP_MUL_FULL);
  int64_t free_mem = mp_get_free_memory();

  if (est + extra <= free_mem) {
    if (square) {
      mp_table t;
      copy_to_ram(&t, tab_a, a_index, a_len);
      if (flags & (MP_MUL_CONSUME_A | MP_MUL_CONSUME_B)) mpt_release_operand(tab_a);
      mpt_mul(tab_r, &t, 0, a_len, &t, 0, a_len, flags | MP_MUL_CONSUME_A);
      mpt_clear(&t);
      return;
    }
    // Both copies are made before either disk operand is released: the two
    // ranges may lie in the same table.
    mp_table ta, tb;
    mp_table *xa = tab_a, *xb = tab_b;
    int64_t ia = a_index, ib = b_index;
    unsigned g = flags;
    if (b_disk) {
      copy_to_ram(&tb, tab_b, b_index, b_len);
      xb = &tb;
      ib = 0;
      g |= MP_MUL_CONSUME_B;
    }
    if (a_disk) {
      copy_to_ram(&ta, tab_a, a_index, a_len);
      xa = &ta;
      ia = 0;
      g |= MP_MUL_CONSUME_A;
    }
    if (b_disk && (flags & MP_MUL_CONSUME_B)) mpt_release_operand(tab_b);
    if (a_disk && (flags & MP_MUL_CONSUME_A)) mpt_release_operand(tab_a);
    // A RAM operand keeps the caller's consumable bit; a copy is ours.
    mpt_mul(tab_r, xa, ia, a_len, xb, ib, b_len, g);
    if (b_disk) mpt_clear(&tb);
    if (a_disk) mpt_clear(&ta);
    return;
  }

  int64_t short_bytes = 8 * b_len + (b_disk ? 8 * b_len : 0);
  int64_t eb = fft_mul_mem_estimate(2 * b_len, nullptr, 0, b_len, tab_b,
                                    b_index, b_len, 0, MUL_ESTIMATE_METHOD,
                                    MP_MUL_FULL);
  if (free_mem < short_bytes + eb) {
    fft_mul_tab(tab_r, a_len + b_len, tab_a, a_index, a_len, tab_b, b_index,
                b_len, flags, MP_MUL_FULL);
    return;
  }
  mpt_mul_small_b_disk(tab_r, tab_a, a_index, a_len, tab_b, b_index, b_len,
                       flags);
}

void mpt_mul_small_b_disk(mp_table *tab_r, mp_table *tab_a, int64_t a_index,
                          int64_t na, mp_table *tab_b, int64_t b_index,
                          int64_t nb, unsigned flags) {
  mp_table b_copy;
  mp_table *orig_b = tab_b;
  bool b_copied = mpt_on_disk(tab_b);
  // b's file is kept while a is still to be read from the same table.
  bool release_b_late = false;
  if (b_copied) {
    copy_to_ram(&b_copy, tab_b, b_index, nb);
    if (flags & MP_MUL_CONSUME_B) {
      if (orig_b == tab_a)
        release_b_late = true;
      else
        mpt_release_operand(orig_b);
    }
    tab_b = &b_copy;
    b_index = 0;
  }
  VX_ASSERT(na >= nb);
  VX_ASSERT(!mpt_on_disk(tab_b));

  mpt_resize(tab_r, na + nb, MP_PLACE_ANY);
  int64_t chunk = mp_get_free_memory() / STREAM_CHUNK_DIVISOR;
  if (chunk > mp_cfg.io_chunk) chunk = mp_cfg.io_chunk;
  if (chunk > na) chunk = na;
  if (chunk < nb) chunk = nb;

  mp_limb *carry =
      (mp_limb *)mp_malloc_aligned(8 * (nb > 0 ? nb : 1), MP_TAG_IO_BUF);
  mp_handle ha, hr;
  mpt_open(&ha, tab_a, MP_ACCESS_READ);
  mpt_open(&hr, tab_r, MP_ACCESS_WRITE);
  mp_table t1, t2;
  mpt_init(&t1);
  mpt_init(&t2);
  for (int64_t pos = 0; pos < na; pos += chunk) {
    int64_t l = na - pos < chunk ? na - pos : chunk;
    mpt_resize(&t1, l, MP_PLACE_RAM);
    mpt_read(&ha, t1.limbs, a_index + pos, l);
    // T1 is ours to consume; both factors and the product stay in RAM.
    if (l >= nb)
      mpt_mul(&t2, &t1, 0, l, tab_b, b_index, nb,
              MP_MUL_IN_RAM | MP_MUL_CONSUME_A);
    else
      mpt_mul(&t2, tab_b, b_index, nb, &t1, 0, l,
              MP_MUL_IN_RAM | MP_MUL_CONSUME_B);
    if (pos > 0) {
      mp_limb c = mp_add(t2.limbs, t2.limbs, carry, nb, 0);
      c = mp_add_ui(t2.limbs + nb, c, l);
      VX_ASSERT(c == 0);
    }
    mpt_write(&hr, t2.limbs, pos, l);
    memcpy(carry, t2.limbs + l, 8 * nb);
  }
  if (nb > 0) mpt_write(&hr, carry, na, nb);
  mpt_close(&ha);
  mpt_close(&hr);
  mp_free(carry, MP_TAG_IO_BUF);
  mpt_clear(&t1);
  mpt_clear(&t2);
  if (b_copied) mpt_clear(&b_copy);
  if (release_b_late) mpt_release_operand(orig_b);
}
