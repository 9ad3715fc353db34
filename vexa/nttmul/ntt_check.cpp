// Self-check of wrapped NTT products: the convolution evaluated at a random
// point of the right order in every lane.
#include "nttmul/ntt_internal.h"

ntt_elem_hook_fn ntt_elem_fault_hook = nullptr;

namespace {

// Expects x below 2p and returns it in [0, p); for example with p = 7, x = 9 gives 2.
inline uint64_t reduce_once(uint64_t x, uint64_t p) { return x >= p ? x - p : x; }

}  // namespace

void ntt_check_point(ntt_point *pt, const ntt_moduli *mo, int64_t len,
                     int neg) {
  for (int i = 0; i < NTT_NB_MODS; i++) {
    const uint64_t p = mo->mods[i], m1 = p - 1;
    // 2*len must divide p - 1 so that a root of order 2*len exists in every lane.
    VX_ASSERT((m1 % (2 * (uint64_t)len)) == 0);
    // psi has order 2 len: its odd powers satisfy w^len = -1, its even
    // powers w^len = 1.
    const uint64_t psi = pow_mod(mo->roots[i], m1 / (2 * (uint64_t)len), p);
    // The exponent is forced odd for a negacyclic check and even for a cyclic one; for example
    // with len = 4, a draw of j = 6 becomes 7 when neg is set and stays 6 otherwise.
    uint64_t j = mp_check_random() % (2 * (uint64_t)len);
    j = neg ? (j | 1) : (j & ~(uint64_t)1);
    pt->w[i] = pow_mod(psi, j, p);
    // The Shoup companion lets ntt_eval_at multiply by w with mul_mod_shoup at each Horner step.
    pt->w_shoup[i] = shoup_companion(pt->w[i], p);
  }
}

void ntt_eval_at(uint64_t out[NTT_NB_MODS], const ntt_point *pt,
                 const ntt_moduli *mo, const uint64_t *elems, int64_t count) {
  uint64_t acc[NTT_NB_MODS] = {};
  // Horner from the top: acc = acc * w + e, every lane below p.
  for (int64_t k = count - 1; k >= 0; k--) {
    const uint64_t *e = elems + k * NTT_ELEM_WORDS;
    for (int i = 0; i < NTT_NB_MODS; i++) {
      const uint64_t p = mo->mods[i];
      uint64_t x = reduce_once(mul_mod_shoup(acc[i], pt->w[i], pt->w_shoup[i], p), p);
      // Each element lane is brought below p before the add, so element words need only be below
      // 2p.
      acc[i] = reduce_once(x + reduce_once(e[i], p), p);
    }
  }
  for (int i = 0; i < NTT_NB_MODS; i++) out[i] = acc[i];
}

// Each lane must equal a*b*len mod p, so c matches a product whose inverse transform was not
// divided by len; the first lane that differs returns false.
bool ntt_check_values(const uint64_t c[NTT_NB_MODS], const uint64_t a[NTT_NB_MODS],
                      const uint64_t b[NTT_NB_MODS], const ntt_moduli *mo,
                      int64_t len) {
  for (int i = 0; i < NTT_NB_MODS; i++) {
    const uint64_t p = mo->mods[i], inv = mo->mods_inv[i];
    uint64_t want = mul_mod_fast(a[i], b[i], p, inv);
    want = mul_mod_fast(want, (uint64_t)len % p, p, inv);
    if (c[i] != want) return false;
  }
  return true;
}

void ntt_eval_add(uint64_t acc[NTT_NB_MODS], const ntt_point *pt,
                  const ntt_moduli *mo, const uint64_t *elems, int64_t count,
                  int64_t first) {
  uint64_t v[NTT_NB_MODS];
  ntt_eval_at(v, pt, mo, elems, count);
  for (int i = 0; i < NTT_NB_MODS; i++) {
    const uint64_t p = mo->mods[i];
    // Multiplying by w^first places a chunk that starts at element first at its place in the whole
    // sequence, so chunk sums add up to the full evaluation; for example, elements 4 to 7 are
    // scaled by w^4.
    const uint64_t shift = pow_mod(pt->w[i], (uint64_t)first, p);
    acc[i] = reduce_once(acc[i] + mul_mod_fast(v[i], shift, p, mo->mods_inv[i]), p);
  }
}

void ntt_disk_eval_init(ntt_disk_eval *ev, const ntt_moduli *mo, int64_t len,
                        int neg, int64_t rows) {
  ntt_check_point(&ev->pt, mo, len, neg);
  ev->rows = rows;
  // Holds one zeroed partial sum per row and lane, rows*NTT_NB_MODS words in all.
  ev->sums = (uint64_t *)mp_mallocz(rows * NTT_NB_MODS * sizeof(uint64_t),
                                    MP_TAG_NTTDISK);
  VX_ASSERT(ev->sums != nullptr);
}

void ntt_disk_eval_take(ntt_disk_eval *ev, const ntt_moduli *mo,
                        uint64_t out[NTT_NB_MODS]) {
  for (int i = 0; i < NTT_NB_MODS; i++) {
    const uint64_t p = mo->mods[i];
    uint64_t t = 0;
    for (int64_t r = 0; r < ev->rows; r++) {
      t = reduce_once(t + ev->sums[r * NTT_NB_MODS + i], p);
      // Each row is cleared as it is summed, so the same evaluator can collect the next product's
      // sums.
      ev->sums[r * NTT_NB_MODS + i] = 0;
    }
    out[i] = t;
  }
}

void ntt_disk_eval_free(ntt_disk_eval *ev) {
  mp_free(ev->sums, MP_TAG_NTTDISK);
  ev->sums = nullptr;
}
