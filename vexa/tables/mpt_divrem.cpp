// Schoolbook division of table ranges, in RAM when the memory allows it.
#include "tables/tables_internal.h"

// Divides a limbs of tab_a by b limbs of tab_b with mp_div, writing the quotient and remainder
// into table ranges. Disk operands are first copied into RAM tables when free memory covers the
// copies and mp_div's space; otherwise a one-limb divisor falls back to chunked mpt_div1 and a
// longer one returns -1 with nothing written.
int mpt_divrem(mp_table *tab_q, int64_t q_index, mp_table *tab_r,
               int64_t r_index, mp_table *tab_a, int64_t a_index,
               int64_t a_len, mp_table *tab_b, int64_t b_index,
               int64_t b_len) {
  VX_ASSERT(b_len >= 1);
  VX_ASSERT(a_len >= b_len);
  VX_ASSERT(mpt_get(tab_b, b_index + b_len - 1) != 0);
  VX_ASSERT(tab_q->len >= q_index + a_len - b_len + 1);
  VX_ASSERT(tab_r->len >= r_index + b_len);
  int64_t qn = a_len - b_len + 1;

  bool a_disk = mpt_on_disk(tab_a), b_disk = mpt_on_disk(tab_b);
  mp_table ca, cb;
  if (a_disk || b_disk) {
    // The copies, the working remainder of mp_div and the quotient.
    int64_t need = 8 * a_len + 8 * (a_len + b_len + 1) + 8;
    if (a_disk) need += 8 * a_len;
    if (b_disk) need += 8 * b_len;
    if (mp_get_free_memory() - need < 0) {
      if (b_len > 1) return -1;
      mp_limb d = mpt_get(tab_b, b_index);
      // With b_len 1, qn equals a_len, which is the range mpt_div1 fills; it starts from remainder
      // 0.
      mpt_set(tab_r, r_index, mpt_div1(tab_q, q_index, tab_a, a_index, a_len,
                                       d, 0));
      return 0;
    }
    if (a_disk) {
      mpt_init(&ca);
      mpt_new_ram(&ca, a_len);
      mpt_copy(&ca, 0, tab_a, a_index, a_len);
      tab_a = &ca;
      a_index = 0;
    }
    if (b_disk) {
      mpt_init(&cb);
      mpt_new_ram(&cb, b_len);
      mpt_copy(&cb, 0, tab_b, b_index, b_len);
      tab_b = &cb;
      b_index = 0;
    }
  }

  // Both operands are in RAM here, so these pointers are valid.
  const mp_limb *xa = tab_a->limbs + a_index, *xb = tab_b->limbs + b_index;
  if (!mpt_on_disk(tab_q) && !mpt_on_disk(tab_r)) {
    mp_div(tab_q->limbs + q_index, tab_r->limbs + r_index, xa, a_len, xb,
           b_len);
  } else {
    // Example: a_len 10, b_len 3 gives qn 8 quotient limbs.
    mp_limb *q = (mp_limb *)mp_malloc(8 * qn, MP_TAG_MPT);
    mp_limb *r = (mp_limb *)mp_malloc(8 * b_len, MP_TAG_MPT);
    mp_div(q, r, xa, a_len, xb, b_len);
    mp_handle h;
    mpt_open(&h, tab_q, MP_ACCESS_WRITE);
    mpt_write(&h, q, q_index, qn);
    mpt_close(&h);
    mpt_open(&h, tab_r, MP_ACCESS_WRITE);
    mpt_write(&h, r, r_index, b_len);
    mpt_close(&h);
    mp_free(q, MP_TAG_MPT);
    mp_free(r, MP_TAG_MPT);
  }
  // Only the temporary copies are freed; the caller's tables are untouched.
  if (a_disk) mpt_clear(&ca);
  if (b_disk) mpt_clear(&cb);
  return 0;
}
