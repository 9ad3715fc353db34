// Direct rational evaluation of the partial sums of the pi series, as the
// reference for binary splitting.
#pragma once
#include "oracle.h"

// With H = K 2^shift (640320^3 for Chudnovsky, 396^4 for Ramanujan), checks
//   P / (Q H^n) == sum_{k=1..n} s^k (A + B k) prod_{j<=k} G(j) / (j^3 H)
// (s = -1 for Chudnovsky, 1 for Ramanujan)
// and, when G is given, G / (Q H^n) == prod_{j<=n} G(j) / (j^3 H).
// P is signed (p_negative).  Returns an empty string on success, else what
// differed.
std::string ref_series_check(int formula, int64_t n, const Limbs &P, bool p_negative,
                             const Limbs &Q, const Limbs *G);
