// Between limbs and elements: operands cut into dpl-bit words (folded for
// wrapped products), the negacyclic weights, and the way back by CRT with
// carries and the end-around fold.
#include <algorithm>
#include <cstring>

#include "nttmul/ntt_internal.h"
#include "threads/threads.h"

namespace {

constexpr int NTT_CARRY_LIMBS = 5;
constexpr int NTT_MAX_WORKERS = 64;

// The folded stream lo + hi (or lo - hi) limb by limb; limbs at or past
// lo_len are 0 and the carry (borrow) out of lo's top is held apart.
struct fold_reader {
  const mp_limb *lo, *hi;
  int64_t lo_len, hi_len;
  int subtract;
  int64_t next = 0;
  mp_limb carry = 0;

  mp_limb get() {
    int64_t i = next++;
    if (i >= lo_len) return 0;
    mp_limb a = lo[i], b = i < hi_len ? hi[i] : 0, r;
    if (!subtract) {
      mp_limb s = a + b;
      r = s + carry;
      carry = (s < a) | (r < s);
    } else {
      mp_limb d = a - b;
      r = d - carry;
      carry = (a < b) | (d < carry);
    }
    return r;
  }
};

// Appends bits to out[0..nr), least significant first; full limbs only.
struct bit_writer {
  mp_limb *out;
  int64_t nr, written = 0;
  mp_limb cur = 0;
  int fill = 0;

  bool full() const { return written >= nr; }
  // v < 2^nb, 1 <= nb <= 64.
  void put(mp_limb v, int nb) {
    cur |= v << fill;
    int f = fill + nb;
    if (f >= 64) {
      if (written < nr) out[written++] = cur;
      cur = fill ? v >> (64 - fill) : 0;
      f -= 64;
    }
    fill = f;
  }
};

// 2^dpl mod p per lane, from 2^(dpl - 192) < p by three word shifts.
void pow2_dpl(const ntt_moduli *mo, int dpl, uint64_t *out) {
  for (int i = 0; i < NTT_NB_MODS; i++) {
    uint64_t r = (uint64_t)1 << (dpl - 192);
    for (int k = 0; k < 3; k++) r = reduce_2by1(r, 0, &mo->div_recs[i]);
    out[i] = r;
  }
}

}  // namespace

namespace {

// Carry (borrow) out of lo + hi (lo - hi) over limbs [from, to), the limbs
// past lo_len adding nothing.
mp_limb fold_carry(const mp_limb *lo, int64_t lo_len, const mp_limb *hi,
                   int64_t hi_len, int subtract, int64_t from, int64_t to,
                   mp_limb carry) {
  to = std::min(to, lo_len);
  for (int64_t i = from; i < to; i++) {
    mp_limb a = lo[i], b = i < hi_len ? hi[i] : 0, r;
    if (!subtract) carry = __builtin_add_overflow(a, b, &r) | __builtin_add_overflow(r, carry, &r);
    else carry = __builtin_sub_overflow(a, b, &r) | __builtin_sub_overflow(r, carry, &r);
  }
  return carry;
}

// Elements [k0, k1) of limb_to_ntt_word; the stream's carry into limb
// k0*dpl/64 is carry_in (k0*dpl a multiple of 64).
void convert_range(uint64_t *out, int64_t k0, int64_t k1, const mp_limb *lo,
                   int64_t lo_len, const mp_limb *hi, int64_t hi_len, int dpl,
                   int subtract, const ntt_moduli *mo, mp_limb carry_in) {
  fold_reader rd{lo, hi, lo_len, hi_len, subtract};
  rd.next = k0 * dpl / 64;
  rd.carry = carry_in;
  mp_limb ring[8];
  const mp_limb top_mask = ((mp_limb)1 << (dpl - 192)) - 1;
  // The words are gathered a block at a time and reduced by the kernels:
  // word = sum w_j 2^(64j), each term a Shoup product with 2^(64j) mod p.
  const ntt_kernel_table *kt = ntt_kernel_table_of(ntt_get_kernels());
  uint64_t pw[4 * NTT_CONST_WORDS];
  for (int i = 0; i < NTT_NB_MODS; i++) {
    uint64_t p = mo->mods[i], v = 1;
    for (int j = 0; j < 4; j++) {
      pw[j * NTT_CONST_WORDS + i] = v;
      pw[j * NTT_CONST_WORDS + NTT_NB_MODS + i] = shoup_companion(v, p);
      v = reduce_2by1(v, 0, &mo->div_recs[i]);
    }
  }
  constexpr int BLOCK = 64;
  mp_limb words[4 * BLOCK];
  int nw = 0;
  int64_t k = k0;
  for (; k < k1; k++) {
    int64_t bit = k * dpl, i0 = bit >> 6;
    int sh = (int)(bit & 63);
    if (i0 >= lo_len) break;   // the rest of the stream is zero
    while (rd.next <= i0 + 4) {
      int64_t i = rd.next;
      ring[i & 7] = rd.get();
    }
    mp_limb *w = words + 4 * nw;
    for (int j = 0; j < 4; j++) {
      mp_limb l0 = ring[(i0 + j) & 7], l1 = ring[(i0 + j + 1) & 7];
      w[j] = sh ? (l0 >> sh) | (l1 << (64 - sh)) : l0;
    }
    w[3] &= top_mask;
    if (++nw == BLOCK) {
      kt->words_to_elements(mo, out + (k + 1 - nw) * NTT_ELEM_WORDS, words, nw, pw);
      nw = 0;
    }
  }
  if (nw) kt->words_to_elements(mo, out + (k - nw) * NTT_ELEM_WORDS, words, nw, pw);
  if (k < k1) memset(out + k * NTT_ELEM_WORDS, 0, (k1 - k) * NTT_ELEM_BYTES);
}

// Worker i of T takes the elements between two multiples of 64.
int64_t chunk_edge(int64_t count, int i, int T) {
  if (i >= T) return count;
  return count * i / T / 64 * 64;
}

struct convert_job {
  uint64_t *out;
  int64_t ntt_len;
  const mp_limb *lo, *hi;
  int64_t lo_len, hi_len;
  int dpl, subtract, workers;
  const ntt_moduli *mo;
  const mp_limb *carry_in;
};

void convert_worker(void *arg, int i) {
  convert_job *j = (convert_job *)arg;
  convert_range(j->out, chunk_edge(j->ntt_len, i, j->workers),
                chunk_edge(j->ntt_len, i + 1, j->workers), j->lo, j->lo_len,
                j->hi, j->hi_len, j->dpl, j->subtract, j->mo, j->carry_in[i]);
}

// Below this many elements one thread converts (or rebuilds) alone.
constexpr int64_t NTT_PARALLEL_MIN = 1 << 14;

int convert_workers(int64_t count, mp_threads threads) {
  if (count < NTT_PARALLEL_MIN) return 1;
  return std::max(1, std::min<int>(mp_threads_now(threads), NTT_MAX_WORKERS));
}

}  // namespace

void limb_to_ntt_word(uint64_t *out, int64_t ntt_len, const mp_limb *lo,
                      int64_t lo_len, const mp_limb *hi, int64_t hi_len,
                      int dpl, int subtract, const ntt_moduli *mo,
                      mp_threads threads) {
  VX_ASSERT(dpl >= (3 * 64 + 1) && dpl <= (4 * 64 - 2));
  VX_ASSERT(hi_len <= lo_len);
  int T = convert_workers(ntt_len, threads);
  mp_limb carry_in[NTT_MAX_WORKERS + 1];
  carry_in[0] = 0;
  for (int i = 1; i <= T; i++) {
    int64_t from = chunk_edge(ntt_len, i - 1, T) * dpl / 64;
    int64_t to = i < T ? chunk_edge(ntt_len, i, T) * dpl / 64 : lo_len;
    carry_in[i] = fold_carry(lo, lo_len, hi, hi_len, subtract, from, to, carry_in[i - 1]);
  }
  convert_job j = {out, ntt_len, lo, hi, lo_len, hi_len, dpl, subtract, T, mo, carry_in};
  thread_parallel_for(convert_worker, &j, T);
  if (carry_in[T]) {
    VX_ASSERT((int64_t)dpl * ntt_len == 64 * lo_len);
    uint64_t c[NTT_NB_MODS];
    pow2_dpl(mo, dpl, c);
    uint64_t *e = out + (ntt_len - 1) * NTT_ELEM_WORDS;
    for (int i = 0; i < NTT_NB_MODS; i++) {
      uint64_t p = mo->mods[i];
      if (!subtract) e[i] = e[i] + c[i] >= p ? e[i] + c[i] - p : e[i] + c[i];
      else e[i] = e[i] >= c[i] ? e[i] - c[i] : e[i] + (p - c[i]);
    }
  }
}

uint64_t *ntt_from_limbs(const mp_limb *limbs, int64_t len_limbs,
                         int64_t ntt_len, int dpl, const ntt_moduli *mo,
                         int neg, mp_threads threads) {
  int64_t m = (int64_t)dpl * ntt_len / 64;
  VX_ASSERT(len_limbs <= 2 * m);
  uint64_t *out = ntt_alloc_elements(ntt_len);
  int64_t lo_len = std::min(m, len_limbs), hi_len = std::max<int64_t>(len_limbs - m, 0);
  limb_to_ntt_word(out, ntt_len, limbs, lo_len, hi_len ? limbs + m : nullptr,
                   hi_len, dpl, neg, mo, threads);
  return out;
}

void mul_tab_nc(const ntt_moduli *mo, uint64_t *tab, int64_t ntt_len,
                int64_t nrows, int64_t ncols, int64_t col_offset, int inverse) {
  uint64_t start[NTT_NB_MODS], step[NTT_NB_MODS], base[NTT_CONST_WORDS];
  for (int i = 0; i < NTT_NB_MODS; i++) {
    uint64_t p = mo->mods[i], g = mo->roots[i], m1 = p - 1;
    VX_ASSERT((m1 % (2 * ntt_len)) == 0);
    uint64_t e = m1 / (2 * ntt_len);
    uint64_t psi = pow_mod(g, inverse ? m1 - e : e, p);
    start[i] = inverse ? pow_mod(g, m1 - (uint64_t)col_offset * e, p)
                       : pow_mod(psi, (uint64_t)col_offset, p);
    step[i] = pow_mod(g, inverse ? m1 - m1 / (2 * nrows) : m1 / (2 * nrows), p);
    base[i] = psi;
    base[NTT_NB_MODS + i] = shoup_companion(psi, p);
  }
  const ntt_kernel_table *kt = ntt_kernel_table_of(ntt_get_kernels());
  for (int64_t r = 0; r < nrows; r++) {
    kt->weight_run(mo, tab + r * ncols * NTT_ELEM_WORDS, ncols, start, base);
    for (int i = 0; i < NTT_NB_MODS; i++)
      start[i] = mul_mod_fast(start[i], step[i], mo->mods[i], mo->mods_inv[i]);
  }
}

void ntt_crt_constants(const ntt_moduli *mo, uint64_t *bc) {
  for (int i = 0; i < NTT_NB_MODS; i++)
    for (int l = 0; l < NTT_NB_MODS; l++) {
      bc[NTT_CRT_MODS + i * NTT_ELEM_WORDS + l] = mo->mods[i];
      bc[NTT_CRT_LEN_INV + i * NTT_CONST_WORDS + l] = mo->len_inv[i];
      bc[NTT_CRT_LEN_INV + i * NTT_CONST_WORDS + NTT_NB_MODS + l] = mo->len_inv_shoup[i];
    }
  for (int k = 0; k < NTT_NB_PAIRS; k++)
    for (int l = 0; l < NTT_NB_MODS; l++) {
      bc[NTT_CRT_PAIRS + k * NTT_CONST_WORDS + l] = mo->crt_inv[k];
      bc[NTT_CRT_PAIRS + k * NTT_CONST_WORDS + NTT_NB_MODS + l] = mo->crt_inv_shoup[k];
    }
}

void ntt_crt_to_limbs(mp_limb *out, int64_t nr, mp_limb carry_io[5],
                      const uint64_t *elements, int64_t count, int dpl,
                      const ntt_moduli *mo) {
  bit_writer wr{out, nr};
  // A local copy: stores to out could otherwise alias the carry.
  mp_limb carry[NTT_CARRY_LIMBS];
  memcpy(carry, carry_io, sizeof carry);
  uint64_t mods[NTT_NB_MODS];
  memcpy(mods, mo->mods, sizeof mods);
  const mp_limb half_top = mo->mods_prod[NTT_NB_MODS - 1] / 2;
  const mp_limb top_mask = ((mp_limb)1 << (dpl - 192)) - 1;
  const int top_bits = dpl - 192;
  // Garner's digits come from the kernels a block at a time (len_inv
  // scaling, then x_j = (x_j - x_i) / p_i mod p_j for the pairs i < j).
  const ntt_kernel_table *kt = ntt_kernel_table_of(ntt_get_kernels());
  uint64_t bc[NTT_CRT_CONST_WORDS];
  ntt_crt_constants(mo, bc);
  constexpr int BLOCK = 64;
  uint64_t digits[BLOCK * NTT_ELEM_WORDS], pad[BLOCK * NTT_ELEM_WORDS];
  for (int64_t k0 = 0; k0 < count && !wr.full(); k0 += BLOCK) {
    int64_t nb = std::min<int64_t>(BLOCK, count - k0);
    const uint64_t *src = elements + k0 * NTT_ELEM_WORDS;
    int64_t nb8 = (nb + 7) / 8 * 8;
    if (nb8 != nb) {
      memset(pad, 0, sizeof pad);
      memcpy(pad, src, nb * NTT_ELEM_BYTES);
      src = pad;
    }
    kt->crt_digits(src, nb8, digits, bc);
    for (int64_t kk = 0; kk < nb && !wr.full(); kk++) {
      const uint64_t *x = digits + kk * NTT_ELEM_WORDS;
      // X = x_0 + p_0*(x_1 + p_1*(... + p_6*x_7)), 8 limbs.
      // Fully unrolled so that X stays in registers.
      mp_limb X[NTT_NB_MODS];
      X[0] = x[NTT_NB_MODS - 1];
#pragma GCC unroll 8
      for (int n = 1; n < NTT_NB_MODS; n++) {
        const int i = NTT_NB_MODS - 1 - n;
        mp_limb c = x[i];
#pragma GCC unroll 8
        for (int l = 0; l < n; l++) {
          ntt_u128 t = (ntt_u128)X[l] * mods[i] + c;
          X[l] = (mp_limb)t;
          c = (mp_limb)(t >> 64);
        }
        X[n] = c;
      }
      // Centre: the upper half of [0, M) stands for negative values.
      if (X[NTT_NB_MODS - 1] >= half_top) {
        mp_limb b = 0;
#pragma GCC unroll 8
        for (int l = 0; l < NTT_NB_MODS; l++) {
          mp_limb s = X[l] - mo->mods_prod[l];
          mp_limb r = s - b;
          b = (X[l] < mo->mods_prod[l]) | (s < b);
          X[l] = r;
        }
      }
      // Y = X + carry (sign-extended), 512-bit two's complement.
      mp_limb ext = (mp_limb)((int64_t)carry[NTT_CARRY_LIMBS - 1] >> 63);
      mp_limb c = 0;
#pragma GCC unroll 8
      for (int l = 0; l < NTT_NB_MODS; l++) {
        mp_limb a = l < NTT_CARRY_LIMBS ? carry[l] : ext;
        mp_limb s = X[l] + a;
        mp_limb r = s + c;
        c = (s < a) | (r < s);
        X[l] = r;
      }
      wr.put(X[0], 64);
      wr.put(X[1], 64);
      wr.put(X[2], 64);
      wr.put(X[3] & top_mask, top_bits);
      // carry = Y >> dpl, arithmetic.
      const int sh = top_bits;   // dpl = 192 + sh, 1 <= sh <= 62
#pragma GCC unroll 8
      for (int l = 0; l < NTT_CARRY_LIMBS; l++) {
        mp_limb lo = X[3 + l];
        mp_limb hi = 3 + l + 1 < NTT_NB_MODS ? X[3 + l + 1]
                                            : (mp_limb)((int64_t)X[NTT_NB_MODS - 1] >> 63);
        carry[l] = (lo >> sh) | (hi << (64 - sh));
      }
    }
  }
  memcpy(carry_io, carry, sizeof carry);
}

namespace {

struct crt_job {
  mp_limb *out;
  int64_t nr;
  const uint64_t *elements;
  int64_t count;
  int dpl, workers;
  const ntt_moduli *mo;
  mp_limb (*carries)[NTT_CARRY_LIMBS];
};

void crt_worker(void *arg, int i) {
  crt_job *j = (crt_job *)arg;
  int64_t e0 = chunk_edge(j->count, i, j->workers);
  int64_t e1 = chunk_edge(j->count, i + 1, j->workers);
  int64_t l0 = std::min(j->nr, e0 * j->dpl / 64);
  int64_t l1 = i + 1 < j->workers ? std::min(j->nr, e1 * j->dpl / 64) : j->nr;
  if (l1 > l0)
    ntt_crt_to_limbs(j->out + l0, l1 - l0, j->carries[i],
                     j->elements + e0 * NTT_ELEM_WORDS, e1 - e0, j->dpl, j->mo);
}

// out[pos..nr) += c (5 limbs, signed; only the limbs below nr count);
// returns the unit carried out of the top: +1, -1 or 0.
int add_signed_at(mp_limb *out, int64_t nr, int64_t pos, const mp_limb *c) {
  if (pos >= nr) return 0;
  bool negative = (int64_t)c[NTT_CARRY_LIMBS - 1] < 0;
  mp_limb mag[NTT_CARRY_LIMBS];
  mp_limb b = 1;
  for (int l = 0; l < NTT_CARRY_LIMBS; l++) {
    mp_limb v = negative ? ~c[l] : c[l];
    if (negative) {
      v += b;
      b = b && v == 0;
    }
    mag[l] = v;
  }
  int64_t k = std::min<int64_t>(NTT_CARRY_LIMBS, nr - pos);
  mp_limb o;
  if (!negative) {
    o = mp_add(out + pos, out + pos, mag, k, 0);
    o = mp_add_ui(out + pos + k, o, nr - pos - k);
  } else {
    o = mp_sub(out + pos, out + pos, mag, k, 0);
    o = mp_sub_ui(out + pos + k, o, nr - pos - k);
  }
  return o ? (negative ? -1 : 1) : 0;
}

}  // namespace

void ntt_to_limb_modulo(mp_limb *out, int64_t nr, const uint64_t *elements,
                        int64_t count, int dpl, mp_mul_kind kind,
                        const ntt_moduli *mo, mp_threads threads) {
  mp_limb carry[NTT_CARRY_LIMBS] = {0, 0, 0, 0, 0};
  int T = convert_workers(count, threads);
  if (T == 1) {
    ntt_crt_to_limbs(out, nr, carry, elements, count, dpl, mo);
  } else {
    // Chunks of whole limbs rebuilt in parallel, each from a zero carry;
    // then each chunk's carry is added where the next chunk starts.
    mp_limb carries[NTT_MAX_WORKERS][NTT_CARRY_LIMBS] = {};
    crt_job j = {out, nr, elements, count, dpl, T, mo, carries};
    thread_parallel_for(crt_worker, &j, T);
    int64_t overflow = 0;   // units of B^nr carried out of the top
    for (int i = 0; i + 1 < T; i++) {
      int64_t pos = std::min(nr, chunk_edge(count, i + 1, T) * dpl / 64);
      overflow += add_signed_at(out, nr, pos, carries[i]);
    }
    // carry = the last chunk's carry + overflow, in two's complement.
    mp_limb ov[NTT_CARRY_LIMBS];
    for (int l = 0; l < NTT_CARRY_LIMBS; l++)
      ov[l] = l == 0 ? (mp_limb)overflow : overflow < 0 ? ~(mp_limb)0 : 0;
    mp_add(carry, carries[T - 1], ov, NTT_CARRY_LIMBS, 0);
  }
  switch (kind) {
    case MP_MUL_FULL:
      return;
    case MP_MUL_CYCLIC:
    case MP_MUL_NEGACYCLIC:
      break;
    default:
      VX_FATAL("unknown product kind %d\n", (int)kind);
  }
  VX_ASSERT(nr >= 5);
  int neg = mp_mul_kind_neg(kind);
  bool negative = (int64_t)carry[NTT_CARRY_LIMBS - 1] < 0;
  mp_limb mag[NTT_CARRY_LIMBS];
  mp_limb b = 1;
  for (int l = 0; l < NTT_CARRY_LIMBS; l++) {
    mp_limb v = negative ? ~carry[l] : carry[l];
    if (negative) {
      v += b;
      b = b && v == 0;
    }
    mag[l] = v;
  }
  // out + c*B^nr: B^nr is 1 modulo B^nr - 1 and -1 modulo B^nr + 1.
  bool subtract = negative != (neg != 0);
  if (neg) out[nr] = 0;
  mp_limb o;
  if (!subtract) {
    o = mp_add(out, out, mag, NTT_CARRY_LIMBS, 0);
    o = mp_add_ui(out + NTT_CARRY_LIMBS, o, nr - NTT_CARRY_LIMBS);
  } else {
    o = mp_sub(out, out, mag, NTT_CARRY_LIMBS, 0);
    o = mp_sub_ui(out + NTT_CARRY_LIMBS, o, nr - NTT_CARRY_LIMBS);
  }
  if (!o) return;
  // One unit B^nr came out of the top (a carry) or was borrowed.
  // Modulo B^nr - 1 a carry adds one unit, modulo B^nr + 1 a borrow does.
  bool add_one = subtract == (neg != 0);
  if (add_one) {
    if (mp_add_ui(out, 1, nr)) {
      if (neg) out[nr] = 1;      // the value is B^nr
      else out[0] = 1;
    }
  } else {
    if (mp_sub_ui(out, 1, nr)) {
      if (neg) {                 // -1 is B^nr
        memset(out, 0, nr * sizeof(mp_limb));
        out[nr] = 1;
      } else {
        mp_sub_ui(out, 1, nr);
      }
    }
  }
}
