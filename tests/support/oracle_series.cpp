/*
 * Recomputes the partial sums of the Chudnovsky (formula 0) or Ramanujan series as exact rationals
 * and compares them with the binary-splitting outputs P, Q and, optionally, G. Each k multiplies
 * the running product prod by G(k)/(k^3 H) and adds (A + B k) * prod to sum. The outputs are then
 * formed as P/(Q H^n) and G/(Q H^n) and compared with mpq_equal. Every mismatch appends a message
 * to the returned string.
 */
#include "oracle_series.h"

#include "gmp_limbs.h"

std::string ref_series_check(int formula, int64_t n, const Limbs &P, bool p_negative,
                             const Limbs &Q, const Limbs *G) {
  bool chud = formula == 0;
  mpz_t H, g, t, Hn;
  mpq_t sum, prod, term, lhs;
  mpz_inits(H, g, t, Hn, nullptr);
  mpq_inits(sum, prod, term, lhs, nullptr);
  // Any formula other than 0 takes the Ramanujan values here and below.
  if (chud) mpz_ui_pow_ui(H, 640320, 3);
  else mpz_ui_pow_ui(H, 396, 4);
  mpq_set_ui(prod, 1, 1);
  for (int64_t k = 1; k <= n; k++) {
    // G(k) as a product of small factors.
    mpz_set_ui(g, chud ? 24 : 8);
    if (chud) {
      mpz_mul_ui(g, g, 6 * k - 5);
      mpz_mul_ui(g, g, 2 * k - 1);
      mpz_mul_ui(g, g, 6 * k - 1);
    } else {
      mpz_mul_ui(g, g, 4 * k - 3);
      mpz_mul_ui(g, g, 2 * k - 1);
      mpz_mul_ui(g, g, 4 * k - 1);
    }
    mpz_ui_pow_ui(t, k, 3);
    mpz_mul(t, t, H);
    mpq_set_num(term, g);
    mpq_set_den(term, t);
    // mpq_set_num and mpq_set_den leave the fraction uncanonical, and mpq_mul needs canonical
    // operands.
    mpq_canonicalize(term);
    mpq_mul(prod, prod, term);
    mpz_set_ui(t, chud ? 545140134 : 26390);
    mpz_mul_ui(t, t, k);
    mpz_add_ui(t, t, chud ? 13591409 : 1103);
    if (chud && (k & 1)) mpz_neg(t, t);   // term k carries (-1)^k
    mpq_set_z(term, t);
    mpq_mul(term, term, prod);
    mpq_add(sum, sum, term);
  }
  std::string what;
  mpz_pow_ui(Hn, H, n);
  limbs_to_mpz(t, P);
  if (p_negative) mpz_neg(t, t);
  mpq_set_num(lhs, t);
  limbs_to_mpz(t, Q);
  mpz_mul(t, t, Hn);
  mpq_set_den(lhs, t);
  // P's sign is placed on the numerator before canonicalizing, so the sign and any common factor
  // are settled before mpq_equal compares.
  mpq_canonicalize(lhs);
  if (!mpq_equal(lhs, sum)) what += "P/(Q H^n) differs from the partial sum; ";
  if (G) {
    limbs_to_mpz(t, *G);
    mpq_set_num(lhs, t);
    limbs_to_mpz(t, Q);
    mpz_mul(t, t, Hn);
    mpq_set_den(lhs, t);
    mpq_canonicalize(lhs);
    if (!mpq_equal(lhs, prod)) what += "G/(Q H^n) differs from the product; ";
  }
  mpz_clears(H, g, t, Hn, nullptr);
  mpq_clears(sum, prod, term, lhs, nullptr);
  return what;
}
