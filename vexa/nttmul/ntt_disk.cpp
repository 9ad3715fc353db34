// Products whose transform lives on disk: the matrix layout chosen from the
// free memory, the product's order of steps, and the way back (step 3):
// inverse column strips, CRT row by row, the row carries and the
// end-around fold of wrapped products through the table layer.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "nttmul/ntt_disk_io.h"
#include "threads/threads.h"

int64_t ntt_disk_split_bytes = NTT_DISK_SPLIT_BYTES_DEFAULT;

namespace {

constexpr int NTT_CARRY_LIMBS = 5;

struct crt_job {
  int64_t R1, nb_ntts, c0, w, nr, ntt_len;
  int dpl, neg, workers;
  uint64_t *buf;
  mp_limb *limbs;           // one buffer of w*dpl/64 limbs per worker
  int64_t limbs_stride;
  mp_limb *carries;         // NTT_CARRY_LIMBS per row
  const ntt_moduli *mo;
  ntt_disk_eval *ev;
};

// Rows of one strip of step 3: weights off, CRT with the row's running
// carry, the limbs put where the row's elements were.
void crt_worker(void *arg, int i) {
  crt_job *j = (crt_job *)arg;
  mp_limb *L = j->limbs + i * j->limbs_stride;
  int64_t n = j->w * j->dpl / 64;
  for (int64_t r = j->R1 * i / j->workers; r < j->R1 * (i + 1) / j->workers; r++) {
    uint64_t *region = j->buf + r * j->w * NTT_ELEM_WORDS;
    int64_t p = (r * j->nb_ntts + j->c0) * j->dpl / 64;
    int64_t cnt = std::clamp<int64_t>(j->nr - p, 0, n);
    if (cnt == 0) continue;
    if (j->neg)
      mul_tab_nc(j->mo, region, j->ntt_len, 1, j->w, r * j->nb_ntts + j->c0, 1);
    if (j->ev) {
      if (ntt_elem_fault_hook) ntt_elem_fault_hook(region, j->w);
      ntt_eval_add(j->ev->sums + r * NTT_NB_MODS, &j->ev->pt, j->mo, region,
                   j->w, r * j->nb_ntts + j->c0);
    }
    ntt_crt_to_limbs(L, cnt, j->carries + r * NTT_CARRY_LIMBS, region, j->w,
                     j->dpl, j->mo);
    memcpy(region, L, cnt * sizeof(mp_limb));
  }
}

// res[pos..nr) += c (5 limbs, two's complement; only the limbs below nr
// count), through the table layer.  Returns the unit carried out of the top
// (+1), borrowed from it (-1), or 0.
int add_carry_at(mp_table *res, int64_t nr, int64_t pos, const mp_limb *c,
                 mp_table *mag) {
  bool negative = (int64_t)c[NTT_CARRY_LIMBS - 1] < 0;
  mp_limb b = 1, any = 0;
  for (int l = 0; l < NTT_CARRY_LIMBS; l++) {
    mp_limb v = negative ? ~c[l] : c[l];
    if (negative) {
      v += b;
      b = b && v == 0;
    }
    mag->limbs[l] = v;
    any |= v;
  }
  if (!any) return 0;
  int64_t nb_carry_limbs = std::min<int64_t>(NTT_CARRY_LIMBS, nr - pos);
  VX_ASSERT(nb_carry_limbs >= 1);
  mp_limb o = negative ? mpt_sub(res, pos, res, pos, mag, 0, nb_carry_limbs, 0)
                       : mpt_add(res, pos, res, pos, mag, 0, nb_carry_limbs, 0);
  int64_t rest = nr - pos - nb_carry_limbs;
  if (o && rest > 0)
    o = negative ? mpt_sub_ui(res, pos + nb_carry_limbs, o, rest)
                 : mpt_add_ui(res, pos + nb_carry_limbs, o, rest);
  return o ? (negative ? -1 : 1) : 0;
}

// The row carries, row by row at the start of the next row.  Units that
// leave the top on the way are summed and join the last row's carry, so a
// wrapped result is folded once.
void apply_row_carries(mp_table *res, int64_t nr, const mp_limb *carries,
                       int64_t R1, int64_t row_limbs, int neg, int mod) {
  mp_table mag;
  mpt_init(&mag);
  mpt_new_ram(&mag, NTT_CARRY_LIMBS);
  int64_t units = 0;
  for (int64_t r = 0; r + 1 < R1; r++) {
    int64_t pos = (r + 1) * row_limbs;
    if (pos >= nr) break;
    units += add_carry_at(res, nr, pos, carries + r * NTT_CARRY_LIMBS, &mag);
  }
  if (!mod) {
    // The product fits in nr limbs and every coefficient is non-negative.
    int64_t carry = units;
    VX_ASSERT(carry == 0);
    mpt_clear(&mag);
    return;
  }
  // c = last carry + units; B^nr is 1 modulo B^nr - 1 and -1 modulo
  // B^nr + 1, so c goes to the bottom, negated for neg.
  mp_limb c[NTT_CARRY_LIMBS], u[NTT_CARRY_LIMBS];
  for (int l = 0; l < NTT_CARRY_LIMBS; l++)
    u[l] = l == 0 ? (mp_limb)units : units < 0 ? ~(mp_limb)0 : 0;
  mp_add(c, carries + (R1 - 1) * NTT_CARRY_LIMBS, u, NTT_CARRY_LIMBS, 0);
  if (neg) {
    mp_limb z[NTT_CARRY_LIMBS] = {0, 0, 0, 0, 0};
    mp_sub(c, z, c, NTT_CARRY_LIMBS, 0);
  }
  VX_ASSERT(nr >= 5);
  int o = add_carry_at(res, nr, 0, c, &mag);
  if (o) ntt_wrap_carry_disk(res, nr, neg, (o < 0) != (neg != 0));
  mpt_clear(&mag);
}

}  // namespace

int64_t ntt_disk_strip_len(int64_t budget, int64_t R, int64_t ncols) {
  int64_t s = budget / (NTT_ELEM_BYTES * R + NTT_ELEM_BYTES) / 2;
  s = std::min(std::max<int64_t>(s, 64), ncols);
  s = s / 64 * 64;
  return s > 0 ? s : ncols;
}

void ntt_disk_plan_layout(ntt_disk_layout *lay, int64_t ntt_len, int square,
                          int64_t budget) {
  VX_ASSERT(ntt_len % 64 == 0);
  // Two row buffers for a square (row and its successor), three otherwise.
  int64_t per = budget / (square ? 2 * NTT_ELEM_BYTES : 3 * NTT_ELEM_BYTES);
  lay->S = 64 * (int64_t)find_largest_divisor((uint64_t)ntt_len / 64,
                                               (uint64_t)std::max<int64_t>(per / 64, 1));
  lay->R = ntt_len / lay->S;
  if (NTT_ELEM_BYTES * ntt_len < ntt_disk_split_bytes) {
    lay->R1 = lay->R;
    lay->R2 = 1;
  } else {
    lay->R1 = (int64_t)find_largest_divisor((uint64_t)lay->R,
                                            (uint64_t)sqrt((double)lay->R));
    lay->R2 = lay->R / lay->R1;
  }
  int64_t nb_ntts = ntt_len / lay->R1;
  lay->strip_len = ntt_disk_strip_len(budget, lay->R1, nb_ntts);
  lay->nb_strips = (nb_ntts + lay->strip_len - 1) / lay->strip_len;
  lay->mid_strip = lay->R2 > 1 ? ntt_disk_strip_len(budget, lay->R2, lay->S) : 0;
}

void ntt_wrap_carry_disk(mp_table *res, int64_t nr, int neg, int subtract) {
  if (subtract) {
    if (!mpt_sub_ui(res, 0, 1, nr)) return;
    if (!neg) {
      mpt_sub_ui(res, 0, 1, nr);
    } else {            // -1 is B^nr
      mpt_zero(res, 0, nr);
      mpt_set(res, nr, 1);
    }
  } else {
    if (!mpt_add_ui(res, 0, 1, nr)) return;
    if (!neg) mpt_set(res, 0, 1);   // B^nr is 1
    else mpt_set(res, nr, 1);       // the value is B^nr
  }
}

void ntt_step3_disk(ntt_state *inv, mp_table *res, int64_t nr, mp_table *tmp,
                    int64_t ntt_len, int64_t R1, const uint32_t *perm, int dpl,
                    int neg, int mod, const ntt_moduli *mo, int64_t budget,
                    mp_threads threads, ntt_disk_eval *ev) {
  int64_t nb_ntts = ntt_len / R1;
  VX_ASSERT((nb_ntts % (1 << 6)) == 0);
  int64_t strip_len = ntt_disk_strip_len(budget, R1, nb_ntts);
  int64_t nstrips = (nb_ntts + strip_len - 1) / strip_len;
  uint64_t *buf[2] = {ntt_disk_alloc(strip_len * R1 * NTT_ELEM_WORDS),
                      ntt_disk_alloc(strip_len * R1 * NTT_ELEM_WORDS)};
  int T = ntt_disk_workers(R1, threads);
  int64_t lstride = strip_len * dpl / 64;
  mp_limb *limbs = ntt_disk_alloc(T * lstride);
  mp_limb *carries = (mp_limb *)mp_mallocz(R1 * NTT_CARRY_LIMBS * sizeof(mp_limb),
                                           MP_TAG_NTTDISK);
  mp_io_req **slots = ntt_disk_slots_new(2 * R1);
  mpt_resize(res, nr + (neg && mod ? 1 : 0), MP_PLACE_ANY);
  mp_handle ht, hr;
  mpt_open(&ht, tmp, MP_ACCESS_READ);
  mpt_open(&hr, res, MP_ACCESS_WRITE);
  auto read_strip = [&](int64_t s, uint64_t *b) {
    int64_t c0 = s * strip_len, w = std::min(strip_len, nb_ntts - c0);
    for (int64_t r = 0; r < R1; r++)
      slots[R1 + r] = ntt_disk_read_async(&ht, b + r * w * NTT_ELEM_WORDS,
                                          8 * (r * nb_ntts + c0), 8 * w);
  };
  for (int64_t s = 0; s < nstrips; s++) {
    mp_status("mul3: %ld/%ld", (long)s, (long)nstrips);
    uint64_t *cur = buf[s & 1], *next = buf[(s + 1) & 1];
    int64_t c0 = s * strip_len, w = std::min(strip_len, nb_ntts - c0);
    if (s == 0) {
      read_strip(0, cur);
      ntt_disk_slots_wait(slots + R1, R1);
    }
    if (s + 1 < nstrips) read_strip(s + 1, next);
    if (R1 > 1) ntt_cols_parallel(mo, inv, cur, ntt_len, R1, perm, w, c0, 0,
                                  threads);
    crt_job job = {R1, nb_ntts, c0, w, nr, ntt_len, dpl, neg, T, cur, limbs,
                   lstride, carries, mo, ev};
    thread_parallel_for(crt_worker, &job, T);
    ntt_disk_slots_wait(slots, 2 * R1);
    for (int64_t r = 0; r < R1; r++) {
      int64_t p = (r * nb_ntts + c0) * dpl / 64;
      int64_t cnt = std::clamp<int64_t>(nr - p, 0, w * dpl / 64);
      slots[r] = ntt_disk_write_async(&hr, cur + r * w * NTT_ELEM_WORDS, p, cnt);
    }
  }
  ntt_disk_slots_free(slots, 2 * R1);
  mpt_close(&ht);
  mpt_close(&hr);
  ntt_disk_free(limbs);
  ntt_disk_free(buf[0]);
  ntt_disk_free(buf[1]);
  if (mod && neg) mpt_set(res, nr, 0);
  apply_row_carries(res, nr, carries, R1, nb_ntts * dpl / 64, neg, mod);
  mp_free(carries, MP_TAG_NTTDISK);
}

bool ntt_mul_disk(mp_table *res, int64_t nr, mp_table *a, int64_t a_off,
                  int64_t na, mp_table *b, int64_t b_off, int64_t nb,
                  unsigned flags, int64_t ntt_len, int dpl, mp_mul_kind kind,
                  mp_threads threads) {
  int neg = mp_mul_kind_neg(kind), mod = mp_mul_kind_mod(kind);
  VX_ASSERT(((int64_t)dpl * ntt_len) % 64 == 0);
  VX_ASSERT(mp_cfg.disk_size > 0);
  bool square = mpt_is_square(a, a_off, na, b, b_off, nb);
  ntt_moduli mo;
  ntt_moduli_set_len(&mo, ntt_len);
  int64_t F = mp_get_free_memory();
  ntt_disk_layout lay;
  ntt_disk_plan_layout(&lay, ntt_len, square, F);
  ntt_state *fwd1 = ntt_init(lay.R1, mo.mods, mo.roots, 0);
  ntt_state *inv1 = ntt_init(lay.R1, mo.mods, mo.roots, 1);
  VX_ASSERT(fwd1 && inv1);
  const uint32_t *perm1 = ntt_get_perm(fwd1);
  ntt_state *fwd2 = nullptr, *inv2 = nullptr;
  const uint32_t *perm2 = nullptr;
  if (lay.R2 != 1) {
    fwd2 = ntt_init(lay.R2, mo.mods, mo.roots, 0);
    inv2 = ntt_init(lay.R2, mo.mods, mo.roots, 1);
    VX_ASSERT(fwd2 && inv2);
    perm2 = ntt_get_perm(fwd2);
  }
  ntt_plan *plan = ntt_plan_new(&mo, lay.S, threads);
  // A wrapped product checks its convolution at a random point, as in RAM;
  // the elements are evaluated as the strips pass.
  ntt_disk_eval eval_state, *ev = nullptr;
  uint64_t va[NTT_NB_MODS], vb[NTT_NB_MODS], vc[NTT_NB_MODS];
  if (mod) {
    ntt_disk_eval_init(&eval_state, &mo, ntt_len, neg, lay.R1);
    ev = &eval_state;
  }

  auto forward = [&](mp_table *t, mp_table *src, int64_t off, int64_t n,
                     uint64_t *value) {
    mpt_init(t);
    mpt_new_disk(t, NTT_ELEM_WORDS * ntt_len);
    ntt_step1_disk(fwd1, t, src, off, n, ntt_len, lay.R1, perm1, dpl, neg, &mo,
                   F, threads, ev);
    if (ev) ntt_disk_eval_take(ev, &mo, value);
    if (lay.R2 != 1)
      ntt_mid_step_disk(fwd2, t, ntt_len, lay.R1, lay.R2, perm2, 1, &mo, F,
                        threads);
  };
  mp_table A, B;
  forward(&A, a, a_off, na, va);
  // a's storage goes at once unless b still has to be read from it.
  bool release_a = (flags & MP_MUL_CONSUME_A) != 0;
  if (release_a && (square || a != b)) {
    mpt_resize(a, 0, MP_PLACE_ANY);
    release_a = false;
  }
  if (square) {
    if (flags & MP_MUL_CONSUME_B) mpt_resize(b, 0, MP_PLACE_ANY);
    for (int i = 0; i < NTT_NB_MODS; i++) vb[i] = va[i];
    ntt_step2_disk(plan, &A, &A, ntt_len, lay.S);
  } else {
    forward(&B, b, b_off, nb, vb);
    if (release_a) mpt_resize(a, 0, MP_PLACE_ANY);
    if (flags & MP_MUL_CONSUME_B) mpt_resize(b, 0, MP_PLACE_ANY);
    ntt_step2_disk(plan, &A, &B, ntt_len, lay.S);
    mpt_clear(&B);
  }
  if (lay.R2 != 1)
    ntt_mid_step_disk(inv2, &A, ntt_len, lay.R1, lay.R2, perm2, 0, &mo, F,
                      threads);
  ntt_step3_disk(inv1, res, nr, &A, ntt_len, lay.R1, perm1, dpl, neg, mod, &mo,
                 F, threads, ev);
  bool passed = true;
  if (ev) {
    ntt_disk_eval_take(ev, &mo, vc);
    passed = ntt_check_values(vc, va, vb, &mo, ntt_len);
    ntt_disk_eval_free(ev);
  }
  mpt_clear(&A);
  ntt_plan_free(plan);
  ntt_state_free(fwd1);
  ntt_state_free(inv1);
  if (fwd2) ntt_state_free(fwd2);
  if (inv2) ntt_state_free(inv2);
  return passed;
}
