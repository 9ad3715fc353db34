// Prints the first N decimal digits of pi after the point, by MPFR: the
// reference the kill soak (scripts/kill-soak.sh) checks results against.
#include <cstdio>
#include <cstdlib>

#include "oracle.h"

int main(int argc, char **argv) {
  long n = argc == 2 ? atol(argv[1]) : 0;
  if (n <= 0) {
    fprintf(stderr, "usage: mpfr_pi DIGITS\n");
    return 1;
  }
  std::string d = oracle_pi_frac_digits(10, n);
  fwrite(d.data(), 1, d.size(), stdout);
  fputc('\n', stdout);
  return 0;
}
