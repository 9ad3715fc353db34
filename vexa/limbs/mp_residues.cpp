// The residues of a number modulo 2^64 - 1 and 2^61 - 1 in one pass, the
// pair that checks every product: Horner chains in vector lanes for short
// operands, block sums for long ones, by the kernel set chosen at run time.
#include <atomic>

#include "limbs/limbs_internal.h"
#include "limbs/mp_residue_sums.h"

namespace {

using namespace mp_residue_detail;

constexpr int W = 61;
constexpr mp_limb P = MP_P61;
// Below this length the block sums' fixed cost (976 sums stored and
// weighed) outweighs the chains' extra arithmetic (bench_residues).
constexpr int64_t CHAINS_MAX_LIMBS = 4096;
// Below this length scalar chains beat the vector chains' set-up.
constexpr int64_t SCALAR_MAX_LIMBS = 48;

// x modulo 2^64 - 1 added to s.
inline mp_limb add128(mp_limb s, u128 x) {
  s = add_end_around(s, (mp_limb)x);
  return add_end_around(s, (mp_limb)(x >> 64));
}
// 2^(3i mod 61) = B^i mod P, the weight of limb i.
inline mp_limb weight(int64_t i) { return (mp_limb)1 << (3 * (i % W) % W); }

// Four scalar Horner chains over the limbs i = 4q + k, each by B^4 = 2^12
// (mod P), so that the chains' latencies overlap; a step keeps a chain below
// 2^61 + 2^14.  Nothing to set up or to combine but four chains: the pass
// for the shortest operands (exact divisions' checks of a few limbs),
// where the vector chains' fixed cost is most of the work.  Without
// WITH64 only the residue modulo P is taken (r->m64 is left alone).
template <bool WITH64>
void scalar_chains(const mp_limb *a, int64_t n, mp_residues *r) {
  mp_limb ch[4] = {0, 0, 0, 0}, lo = 0, hi = 0;
  const int64_t top = n & ~(int64_t)3;
  for (int64_t i = top; i < n; i++) {
    ch[i - top] = (a[i] & P) + (a[i] >> W);
    if (WITH64) {
      lo += a[i] & 0xffffffffu;
      hi += a[i] >> 32;
    }
  }
  for (int64_t i = top - 4; i >= 0; i -= 4)
    for (int k = 0; k < 4; k++) {
      u128 x = ((u128)ch[k] << 12) + a[i + k];
      ch[k] = ((mp_limb)x & P) + (mp_limb)(x >> W);
      if (WITH64) {
        lo += a[i + k] & 0xffffffffu;
        hi += a[i + k] >> 32;
      }
    }
  u128 m61 = 0;
  for (int k = 0; k < 4; k++) m61 += rot61(ch[k], 3 * k);
  r->m61 = fold61(m61);
  if (WITH64) {
    mp_limb s = add128(lo, (u128)hi << 32);
    r->m64 = s == ~(mp_limb)0 ? 0 : s;
  }
}

struct kernel_set {
  mp_residue_sums_fn sums;
  mp_residue_chains_fn chains;
};
const kernel_set portable_set = {mp_residue_sums_portable,
                                 mp_residue_chains_portable};
#if defined(__x86_64__)
const kernel_set avx2_set = {mp_residue_sums_avx2, mp_residue_chains_avx2};
const kernel_set avx512_set = {mp_residue_sums_avx512,
                               mp_residue_chains_avx512};
#endif

std::atomic<const kernel_set *> current_set{nullptr};

const kernel_set *set_of(mp_residue_kernels kind) {
  switch (kind) {
    case MP_RESIDUE_KERNELS_PORTABLE:
      return &portable_set;
#if defined(__x86_64__)
    case MP_RESIDUE_KERNELS_AVX2:
      return &avx2_set;
    case MP_RESIDUE_KERNELS_AVX512:
      return &avx512_set;
#else
    case MP_RESIDUE_KERNELS_AVX2:
    case MP_RESIDUE_KERNELS_AVX512:
      break;
#endif
    case MP_RESIDUE_KERNELS_AUTO:
      if (mp_residue_kernels_supported(MP_RESIDUE_KERNELS_AVX512))
        return set_of(MP_RESIDUE_KERNELS_AVX512);
      if (mp_residue_kernels_supported(MP_RESIDUE_KERNELS_AVX2))
        return set_of(MP_RESIDUE_KERNELS_AVX2);
      return &portable_set;
  }
  VX_FATAL("unknown residue kernel set %d\n", (int)kind);
}

const kernel_set *current_kernels() {
  const kernel_set *k = current_set.load(std::memory_order_relaxed);
  if (!k) {
    k = set_of(MP_RESIDUE_KERNELS_AUTO);
    current_set.store(k, std::memory_order_relaxed);
  }
  return k;
}

// *r = the residues of a[0..n) alone by the block sums.
void block_residues(mp_residue_sums_fn sums, const mp_limb *a, int64_t n,
                    mp_residues *r) {
  mp_limb acc = 0, s64 = 0;
  int64_t blocks = n / MP_RESIDUE_BLOCK;
  const int64_t tail = n % MP_RESIDUE_BLOCK;
  alignas(64) mp_limb lo[MP_RESIDUE_BLOCK], hi[MP_RESIDUE_BLOCK];
  do {
    const int64_t nb =
        blocks < MP_RESIDUE_MAX_BLOCKS ? blocks : MP_RESIDUE_MAX_BLOCKS;
    blocks -= nb;
    sums(a, nb, blocks == 0 ? tail : 0, lo, hi);
    a += nb * MP_RESIDUE_BLOCK;
    // Position j weighs 2^(3j mod 61) (the block is a multiple of 61 limbs
    // long); unweighted, the same sums give the residue modulo 2^64 - 1.
    // A sum is below 2^60, the eight of a class below 2^63.
    u128 all_lo = 0, all_hi = 0;
    for (int c = 0; c < W; c++) {
      mp_limb cl = 0, chi = 0;
      for (int j = c; j < MP_RESIDUE_BLOCK; j += W) {
        cl += lo[j];
        chi += hi[j];
      }
      all_lo += cl;
      all_hi += chi;
      acc = fold61((u128)acc +
                   (u128)fold61((u128)cl + ((u128)chi << 32)) * weight(c));
    }
    s64 = add128(s64, all_lo);
    s64 = add128(s64, all_hi << 32);
  } while (blocks > 0);
  r->m64 = s64 == ~(mp_limb)0 ? 0 : s64;
  r->m61 = acc;
}

}  // namespace

// Two lanes a vector: the baseline of x86-64 (SSE2) and plain loops
// elsewhere.
void mp_residue_sums_portable(const mp_limb *a, int64_t nblocks, int64_t tail,
                              mp_limb *lo, mp_limb *hi) {
  mp_residue_sums_shape<2>(a, nblocks, tail, lo, hi);
}
void mp_residue_chains_portable(const mp_limb *a, int64_t n, mp_residues *r) {
  mp_residue_chains_shape<2>(a, n, r);
}

bool mp_residue_kernels_supported(mp_residue_kernels kind) {
  switch (kind) {
    case MP_RESIDUE_KERNELS_AUTO:
    case MP_RESIDUE_KERNELS_PORTABLE:
      return true;
#if defined(__x86_64__)
    case MP_RESIDUE_KERNELS_AVX2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
    case MP_RESIDUE_KERNELS_AVX512:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f");
#else
    case MP_RESIDUE_KERNELS_AVX2:
    case MP_RESIDUE_KERNELS_AVX512:
      return false;
#endif
  }
  return false;
}

bool mp_residue_set_kernels(mp_residue_kernels kind) {
  if (!mp_residue_kernels_supported(kind)) return false;
  current_set.store(set_of(kind));
  return true;
}

void mp_mod_residues(const mp_limb *a, int64_t n, mp_residues *r) {
  VX_DASSERT(r->m61 < P);
  mp_residues x;
  if (n < SCALAR_MAX_LIMBS)
    scalar_chains<true>(a, n, &x);
  else if (n < CHAINS_MAX_LIMBS)
    current_kernels()->chains(a, n, &x);
  else
    block_residues(current_kernels()->sums, a, n, &x);
  // r * B^n: r's residue modulo P moved up by n limbs; modulo 2^64 - 1,
  // B = 1.
  const mp_limb acc = fold61((u128)rot61(r->m61, (int)(3 * (n % W) % W)) + x.m61);
  const mp_limb s64 = add_end_around(r->m64, x.m64);
  r->m64 = s64 == ~(mp_limb)0 ? 0 : s64;
  r->m61 = acc;
}

mp_limb mp_mod_p61(const mp_limb *a, int64_t n, mp_limb r) {
  VX_DASSERT(r < P);
  if (n >= SCALAR_MAX_LIMBS) {
    mp_residues x = {0, r};
    mp_mod_residues(a, n, &x);
    return x.m61;
  }
  mp_residues x;
  scalar_chains<false>(a, n, &x);
  return fold61((u128)rot61(r, (int)(3 * (n % W) % W)) + x.m61);
}
