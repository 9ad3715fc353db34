// Limb vectors to and from GMP integers, for the references in support/*.cpp
// (the only files that include gmp.h).
#pragma once
#include <gmp.h>

#include "oracle.h"

inline void limbs_to_mpz(mpz_t z, const Limbs &a) {
  mpz_import(z, a.size(), -1, sizeof(uint64_t), 0, 0, a.data());
}

// The magnitude of z, without leading zero limbs.
inline Limbs limbs_from_mpz(const mpz_t z) {
  Limbs r((mpz_sizeinbase(z, 2) + 63) / 64);
  size_t written = 0;
  if (mpz_sgn(z) != 0) mpz_export(r.data(), &written, -1, sizeof(uint64_t), 0, 0, z);
  r.resize(written);
  return r;
}
