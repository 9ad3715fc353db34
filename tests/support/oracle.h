// Independent references for tests: digits of pi from MPFR and operand
// generators.  This header does not include gmp.h, whose macros would clash
// with the library's mpz_/mpf_ names; references that need GMP types live in
// support/*.cpp behind plain-vector interfaces.
#pragma once
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

typedef std::vector<uint64_t> Limbs;

// The first n fractional digits of pi in base 10 or 16 (lowercase), truncated.
std::string oracle_pi_frac_digits(int base, int64_t n);

// Operand shapes that stress carries: uniform random, runs of all-ones and
// zeros, a single high bit, all ones.
enum class LimbPattern { Random, Runs, HighBit, AllOnes };
Limbs random_limbs(std::mt19937_64 &rng, int64_t n,
                   LimbPattern p = LimbPattern::Random);
// Like random_limbs with a nonzero top limb (n >= 1).
Limbs random_limbs_top(std::mt19937_64 &rng, int64_t n,
                       LimbPattern p = LimbPattern::Random);
// Garbage used to pre-fill output buffers.
constexpr uint64_t GARBAGE_LIMB = 0xdeadbeefcafef00dULL;

// GMP references on limb vectors (non-negative, least significant first).
Limbs ref_mul(const Limbs &a, const Limbs &b);
void ref_divrem(const Limbs &a, const Limbs &b, Limbs *q, Limbs *r);
// Trailing zero limbs removed.
Limbs normalized(Limbs a);
// Hex text of a limb vector (for failure messages).
std::string limbs_hex(const Limbs &a);

// B^m - 1 stands for 0 in a cyclic result.
inline Limbs canonical_cyclic(Limbs v) {
  bool all_ones = !v.empty();
  for (uint64_t x : v) all_ones &= x == ~0ULL;
  if (all_ones) std::fill(v.begin(), v.end(), 0);
  return v;
}
