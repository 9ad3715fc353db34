// Word-size number theory: modular power and inverse, primality, gcd and
// 7-smooth factorisation.
#include <unistd.h>

#include <atomic>
#include <ctime>

#include "limbs/limbs_internal.h"

typedef unsigned __int128 ntt_dword;

const uint32_t ntt_small_primes[NTT_SMALL_PRIME_COUNT] = {
    2,  3,  5,  7,  11, 13, 17, 19, 23, 29, 31, 37, 41,
    43, 47, 53, 59, 61, 67, 71, 73, 79, 83, 89, 97};

namespace {
// Bases of the strong probable-prime test: the first twelve small primes
// (2 ... 37) decide primality exactly below 3.18e23, so for every 64-bit n.
// Ten bases (2 ... 29) would not: 3825123056546413051 passes all of them.
constexpr int MILLER_RABIN_BASES = 12;

inline uint64_t mul_mod(uint64_t a, uint64_t b, uint64_t m) {
  return (uint64_t)((ntt_dword)a * b % m);
}
}  // namespace

uint64_t pow_mod(uint64_t a, uint64_t e, uint64_t m) {
  uint64_t r = 1, x = a;
  while (e != 0) {
    if (e & 1) r = mul_mod(r, x, m);
    e >>= 1;
    if (e == 0) break;
    x = mul_mod(x, x, m);
  }
  return r;
}

uint64_t inv_mod(uint64_t a, uint64_t m) {
  // Invariant: r0 = t0*a and r1 = t1*a (mod m).
  uint64_t r0 = m, r1 = a, t0 = 0, t1 = 1 % m;
  while (r1 != 0) {
    uint64_t q = r0 / r1;
    uint64_t r2 = r0 - q * r1;
    uint64_t qt = mul_mod(q % m, t1, m);
    uint64_t t2 = t0 >= qt ? t0 - qt : t0 + (m - qt);
    r0 = r1, r1 = r2;
    t0 = t1, t1 = t2;
  }
  return t0;
}

int is_prime(uint64_t n) {
  if (n <= 1) return 0;
  for (int i = 0; i < NTT_SMALL_PRIME_COUNT; i++) {
    uint64_t p = ntt_small_primes[i];
    if (n == p) return 1;
    if (n % p == 0) return 0;
  }
  uint64_t d = n - 1;
  int s = 0;
  while ((d & 1) == 0) d >>= 1, s++;
  for (int i = 0; i < MILLER_RABIN_BASES; i++) {
    uint64_t x = pow_mod(ntt_small_primes[i], d, n);
    if (x == 1 || x == n - 1) continue;
    bool pass = false;
    for (int j = 1; j < s && !pass; j++) {
      x = mul_mod(x, x, n);
      pass = x == n - 1;
    }
    if (!pass) return 0;
  }
  return 1;
}

int64_t ntt_gcd(int64_t a, int64_t b) {
  while (b != 0) {
    int64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

uint64_t factor_2357(uint64_t n, int *a, int *b, int *c, int *d) {
  *a = *b = *c = *d = 0;
  if (n == 0) return 0;
  while ((n & 1) == 0) n >>= 1, ++*a;
  while (n % 3 == 0) n /= 3, ++*b;
  while (n % 5 == 0) n /= 5, ++*c;
  while (n % 7 == 0) n /= 7, ++*d;
  return n;
}

uint64_t find_largest_divisor(uint64_t n, uint64_t max) {
  int e2, e3, e5, e7;
  uint64_t l = factor_2357(n, &e2, &e3, &e5, &e7);
  VX_ASSERT(l == 1);
  // Every candidate divides n, so none of the products overflows.
  uint64_t best = 1;
  uint64_t p2 = 1;
  for (int i = 0; i <= e2; i++, p2 *= 2) {
    uint64_t p3 = p2;
    for (int j = 0; j <= e3; j++, p3 *= 3) {
      uint64_t p5 = p3;
      for (int k = 0; k <= e5; k++, p5 *= 5) {
        uint64_t p7 = p5;
        for (int m = 0; m <= e7; m++, p7 *= 7)
          if (p7 <= max && p7 > best) best = p7;
      }
    }
  }
  return best;
}

namespace {
std::atomic<uint64_t> check_random_state{0};
}  // namespace

uint64_t mp_check_random() {
  uint64_t s = check_random_state.load(std::memory_order_relaxed);
  if (s == 0) {
    uint64_t seed = ((uint64_t)time(nullptr) << 20) ^ (uint64_t)getpid() ^
                    0x9e3779b97f4a7c15ULL;
    check_random_state.compare_exchange_strong(s, seed | 1);
  }
  // splitmix64 over an atomic counter.
  uint64_t z = check_random_state.fetch_add(0x9e3779b97f4a7c15ULL) +
               0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
