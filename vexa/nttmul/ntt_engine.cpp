// Transform states: stage order, twiddles, butterfly constants, the stage
// drivers and the digit-reversal table; the choice of kernel set.
#include <sys/mman.h>

#include <cstring>

#include "nttmul/ntt_internal.h"

namespace {

// The kernel set that ntt_init copies into each new state; changing it through ntt_set_kernels
// affects only states created afterwards, since each state keeps its own table pointer.
ntt_kernel_set current_kernels = NTT_KERNELS_PORTABLE;

// Radices in stage order and their kernel index.
const int stage_radices[NTT_NB_RADICES] = {3, 5, 7, 2};
// Kernel tables are indexed 2, 3, 5, 7, which is not the stage order above; any value other than
// 2, 3 or 5 maps to index 3, the radix 7 entry.
int radix_index(int r) { return r == 2 ? 0 : r == 3 ? 1 : r == 5 ? 2 : 3; }

// Same layout as a row of the power table: the value for each modulus in the first NTT_NB_MODS
// words, then its Shoup companion in the next NTT_NB_MODS.
void put_const(uint64_t *dst, ntt_vec8 v, const uint64_t *mods) {
  for (int i = 0; i < NTT_NB_MODS; i++) {
    dst[i] = v.v[i];
    dst[NTT_NB_MODS + i] = shoup_companion(v.v[i], mods[i]);
  }
}

// Takes only the value half of a table entry and ignores the companions.
ntt_vec8 entry_value(const uint64_t *e) {
  ntt_vec8 v;
  memcpy(v.v, e, sizeof v.v);
  return v;
}

}  // namespace

// Checked at run time; the 512-bit set needs both the F and DQ extensions, and builds without the
// x86 kernels report false for both vector sets.
bool ntt_kernels_available(ntt_kernel_set set) {
  switch (set) {
    case NTT_KERNELS_PORTABLE:
      return true;
#if NTT_X86_KERNELS
    case NTT_KERNELS_AVX2:
      return __builtin_cpu_supports("avx2");
    case NTT_KERNELS_AVX512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
#else
    case NTT_KERNELS_AVX2:
    case NTT_KERNELS_AVX512:
      return false;
#endif
    default:
      VX_FATAL("unknown kernel set %d\n", (int)set);
  }
}

ntt_kernel_set ntt_get_kernels() { return current_kernels; }

// Asserting here means no state can be built against a kernel set the processor cannot run.
void ntt_set_kernels(ntt_kernel_set set) {
  VX_ASSERT(ntt_kernels_available(set));
  current_kernels = set;
}

const char *ntt_kernels_name(ntt_kernel_set set) {
  switch (set) {
    case NTT_KERNELS_PORTABLE: return "portable";
    case NTT_KERNELS_AVX2: return "avx2";
    case NTT_KERNELS_AVX512: return "avx512";
    default: VX_FATAL("unknown kernel set %d\n", (int)set);
  }
}

const ntt_kernel_table *ntt_kernel_table_of(ntt_kernel_set set) {
  switch (set) {
    case NTT_KERNELS_PORTABLE: return &ntt_kernels_portable;
#if NTT_X86_KERNELS
    case NTT_KERNELS_AVX2: return &ntt_kernels_avx2;
    case NTT_KERNELS_AVX512: return &ntt_kernels_avx512;
#endif
    default: VX_FATAL("kernel set %d not built\n", (int)set);
  }
}

// Returns null when n < 1 or when factor_2357 does not return 1 for n; otherwise every modulus
// must satisfy n | p - 1, which is asserted below.
ntt_state *ntt_init(int64_t n, const uint64_t *mods, const uint64_t *roots,
                    int direction) {
  ntt_state *st = (ntt_state *)mp_mallocz(sizeof(ntt_state), MP_TAG_NTTSTATE);
  int e[NTT_NB_RADICES];   // exponents of 2, 3, 5, 7
  if (n < 1 || factor_2357((uint64_t)n, &e[0], &e[1], &e[2], &e[3]) != 1) {
    mp_free(st, MP_TAG_NTTSTATE);
    return nullptr;
  }
  const ntt_kernel_table *kt = ntt_kernel_table_of(current_kernels);
  st->kernels = kt;
  st->n = n;
  memcpy(st->mods, mods, sizeof st->mods);
  // Reorders the exponents to stage order, so all radix 3 stages come first, then 5, then 7, then
  // 2; for n = 12 the stages are 3, 2, 2.
  const int exp_of[NTT_NB_RADICES] = {e[1], e[2], e[3], e[0]};
  int ns = 0;
  for (int k = 0; k < NTT_NB_RADICES; k++)
    for (int i = 0; i < exp_of[k]; i++) {
      VX_ASSERT(ns < NTT_MAX_STAGES);
      int r = stage_radices[k];
      st->radix[ns] = r;
      st->dif_pass[ns] = kt->dif[radix_index(r)];
      st->dit_pass[ns] = kt->dit[radix_index(r)];
      ns++;
    }
  st->nstages = ns;

  ntt_vec8 m;
  for (int i = 0; i < NTT_NB_MODS; i++) {
    VX_ASSERT(((mods[i] - 1) % n) == 0);
    uint64_t ex = (mods[i] - 1) / n;
    // With ex = (p - 1)/n, direction 0 raises the root to p - 1 - ex, the inverse of roots^ex,
    // while the inverse direction uses roots^ex itself.
    st->root[i] = pow_mod(roots[i], direction == 0 ? mods[i] - 1 - ex : ex, mods[i]);
    m.v[i] = mods[i];
  }

  // T[k] = w^k with companions.
  uint64_t *T = (uint64_t *)mp_malloc(n * NTT_CONST_WORDS * 8, MP_TAG_NTTSTATE);
  for (int i = 0; i < NTT_NB_MODS; i++) {
    uint64_t p = mods[i], v = 1;
    for (int64_t k = 0; k < n; k++) {
      T[k * NTT_CONST_WORDS + i] = v;
      T[k * NTT_CONST_WORDS + NTT_NB_MODS + i] = shoup_companion(v, p);
      v = (uint64_t)((ntt_u128)v * st->root[i] % p);
    }
  }

  // Butterfly constants from omega = w^(n/r) and c_k, s_k of omega^k.
  ntt_vec8 one = vec8_set(1), two = vec8_set(2), three = vec8_set(3);
  // Constants are made only for odd radices that divide n; omega = T[n/r] is a primitive r-th
  // root, and c[k], s[k] come from its powers 1 to 3.
  for (int r : {3, 5, 7}) {
    if (n % r != 0) continue;
    ntt_vec8 om = entry_value(T + (n / r) * NTT_CONST_WORDS);
    ntt_vec8 c[4], s[4], pw = om;
    for (int k = 1; k <= 3; k++) {
      c[k] = vec8_cos(pw, m);
      s[k] = vec8_sin(pw, m);
      pw = vec8_mul(pw, om, m);
    }
    if (r == 3) {
      put_const(st->k3[0], vec8_sub(c[1], one, m), mods);
      put_const(st->k3[1], s[1], mods);
    } else if (r == 5) {
      ntt_vec8 k0 = vec8_sub(vec8_div(vec8_add(c[1], c[2], m), two, m), one, m);
      put_const(st->k5[0], k0, mods);
      put_const(st->k5[1], vec8_div(vec8_sub(c[1], c[2], m), two, m), mods);
      put_const(st->k5[2], s[1], mods);
      put_const(st->k5[3], vec8_add(s[1], s[2], m), mods);
      put_const(st->k5[4], vec8_sub(s[2], s[1], m), mods);
    } else {
      auto third = [&](ntt_vec8 x) { return vec8_div(x, three, m); };
      auto add3 = [&](ntt_vec8 a, ntt_vec8 b, ntt_vec8 c3) {
        return vec8_add(vec8_add(a, b, m), c3, m);
      };
      auto dbl = [&](ntt_vec8 a) { return vec8_add(a, a, m); };
      put_const(st->k7[0], vec8_sub(third(add3(c[1], c[2], c[3])), one, m), mods);
      put_const(st->k7[1], third(vec8_sub(vec8_sub(dbl(c[1]), c[2], m), c[3], m)), mods);
      put_const(st->k7[2], third(vec8_add(vec8_sub(c[1], dbl(c[2]), m), c[3], m)), mods);
      put_const(st->k7[3], third(vec8_sub(vec8_add(c[1], c[2], m), dbl(c[3]), m)), mods);
      put_const(st->k7[4], third(vec8_sub(vec8_add(s[1], s[2], m), s[3], m)), mods);
      put_const(st->k7[5], third(vec8_add(vec8_sub(dbl(s[1]), s[2], m), s[3], m)), mods);
      put_const(st->k7[6], third(vec8_sub(vec8_sub(s[1], dbl(s[2]), m), s[3], m)), mods);
      put_const(st->k7[7], third(add3(s[1], s[2], dbl(s[3]))), mods);
    }
  }

  // Stage twiddles: stage s holds w_s^(j*t), j < P_s, t = 1..r-1, with
  // w_s = w^(n/(P_s*r)).  n - 1 entries in all (at least one allocated).
  st->tw_table = (uint64_t *)mp_malloc((n > 1 ? n - 1 : 1) * NTT_CONST_WORDS * 8,
                                       MP_TAG_NTTSTATE);
  // Stage s takes P_s*(r - 1) entries, which telescopes to n - 1 in all; for n = 12 with stages 3,
  // 2, 2 that is 2 + 3 + 6 = 11.
  uint64_t *pos = st->tw_table;
  int64_t P = 1;
  for (int s = 0; s < ns; s++) {
    int r = st->radix[s];
    st->stage_tw[s] = pos;
    // Entry (j, t) is w^(j*t*step); at n = 12, stage 1 has P = 3, r = 2, step 2, so it stores w^0,
    // w^2, w^4.
    int64_t step = n / (P * r);
    for (int64_t j = 0; j < P; j++)
      for (int t = 1; t < r; t++, pos += NTT_CONST_WORDS)
        memcpy(pos, T + (j * t * step) * NTT_CONST_WORDS, NTT_CONST_WORDS * 8);
    P *= r;
  }
  mp_free(T, MP_TAG_NTTSTATE);
  return st;
}

void ntt_state_free(ntt_state *st) {
  // A null state is accepted; perm exists only once ntt_get_perm has been called.
  if (!st) return;
  if (st->perm) mp_free(st->perm, MP_TAG_NTTSTATE);
  mp_free(st->tw_table, MP_TAG_NTTSTATE);
  mp_free(st, MP_TAG_NTTSTATE);
}

// Runs the stages from last to first as c shrinks and blocks grows; for stages 3, 2, 2 the calls
// get (blocks, c) = (1, 6), (2, 3), (4, 1).
void ntt_fwd_passes(const ntt_state *st, uint64_t *data) {
  int64_t c = st->n, blocks = 1;
  for (int s = st->nstages - 1; s >= 0; s--) {
    c /= st->radix[s];
    st->dif_pass[s](st, data, blocks, c, st->stage_tw[s]);
    blocks *= st->radix[s];
  }
}

// Runs the stages in table order, with q the product of the radices already done.
void ntt_inv_passes(const ntt_state *st, uint64_t *data) {
  int64_t q = 1, c = st->n;
  for (int s = 0; s < st->nstages; s++) {
    c /= st->radix[s];
    st->dit_pass[s](st, data, c, q, st->stage_tw[s]);
    q *= st->radix[s];
  }
}

// Built on first call and cached in the state. Each index i is read as mixed-radix digits, least
// significant first, and j is assembled from them in reverse order; with stages 3, 2, index 1
// gives j = 2, so perm[2] = 1.
const uint32_t *ntt_get_perm(ntt_state *st) {
  if (st->perm) return st->perm;
  uint32_t *perm = (uint32_t *)mp_malloc(st->n * 4, MP_TAG_NTTSTATE);
  for (int64_t i = 0; i < st->n; i++) {
    int64_t rest = i, j = 0;
    for (int s = 0; s < st->nstages; s++) {
      j = j * st->radix[s] + rest % st->radix[s];
      rest /= st->radix[s];
    }
    perm[j] = (uint32_t)i;
  }
  st->perm = perm;
  return perm;
}

uint64_t *ntt_alloc_elements(int64_t count) {
  int64_t bytes = count * NTT_ELEM_BYTES;
  uint64_t *p = (uint64_t *)mp_malloc(bytes, MP_TAG_NTT);
#ifdef MADV_HUGEPAGE
  // The range is rounded inward to 2 MiB boundaries, so only whole huge pages inside the block are
  // advised, and a block that covers none gets no call.
  const uintptr_t huge = (uintptr_t)1 << 21;
  uintptr_t b = ((uintptr_t)p + huge - 1) & ~(huge - 1);
  uintptr_t e = ((uintptr_t)p + bytes) & ~(huge - 1);
  // Advice only: a refusal leaves ordinary pages.
  if (e > b) (void)madvise((void *)b, e - b, MADV_HUGEPAGE);
#endif
  return p;
}
