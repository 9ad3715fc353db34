// GMP references for factor sets, behind plain-vector interfaces (gmp.h stays
// out of tests that use the library's mpz_ functions).
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "oracle.h"

typedef std::vector<std::pair<uint64_t, uint64_t>> BasePowers;

// Product of base^power over the list (1 for an empty list); bases need not
// be prime or distinct.
Limbs ref_power_product(const BasePowers &bp);
Limbs ref_gcd(const Limbs &a, const Limbs &b);
// True when v is prime (exact for 64-bit values).
bool ref_is_prime(uint64_t v);
