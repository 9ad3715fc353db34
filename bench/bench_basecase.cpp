// Times the basecase limb product mp_mul_basecase at every shape of 1..30
// limbs that the products hand it (square, one short operand, a short last
// block), next to the row-by-row product it replaced (one mp_mul1 row, then
// one mp_addmul1 row per limb of b) and to GMP's mpn_mul.  Each time is the
// best of many rounds, the three sampled in turn within a round so that they
// see the same load; a round times a batch of calls long enough for the clock.
// A "mix" line runs a fixed random sequence of shapes, so that branches on
// the size are not learnt from one shape repeated.
//
//   bench_basecase [--portable | --mulx] [--rounds N]
//                  [--count na nb what calls]
//
// --portable times the kernels without mulx/adx (the old product then uses
// the portable rows too).  --mulx selects the mulx/adx kernels without
// asking the processor: valgrind runs them but hides ADX from cpuid.  --count runs `calls` products of one shape with
// one method (what = new, rows or gmp) and nothing else, for instruction
// counts under callgrind.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "limbs/mp_limb_impl.h"
#include "numbers/numbers.h"

#include <gmp.h>

namespace {

typedef std::vector<mp_limb> Limbs;

// The product as it was computed before the basecase had kernels of its own.
mp_limb rows_basecase(mp_limb *r, const mp_limb *a, int64_t na,
                      const mp_limb *b, int64_t nb) {
  r[na] = mp_mul1(r, a, na, b[0], 0);
  for (int64_t i = 1; i < nb; i++) r[i + na] = mp_addmul1(r + i, a, na, b[i]);
  return r[na + nb - 1];
}

enum method { NEW = 0, ROWS = 1, GMP = 2, METHODS = 3 };
const char *kMethodNames[METHODS] = {"new", "rows", "gmp"};

// GMP's mpn_mul wants the longer operand first.
void gmp_product(mp_limb *r, const mp_limb *a, int64_t na, const mp_limb *b,
                 int64_t nb) {
  if (na >= nb)
    mpn_mul(r, a, na, b, nb);
  else
    mpn_mul(r, b, nb, a, na);
}

struct shape {
  int64_t na, nb;
};

// Operands of one shape, several sets so the loads are not all the same.
constexpr int SETS = 8;
struct operands {
  shape s;
  Limbs a[SETS], b[SETS];
  Limbs r;
};

void fill(operands *o, shape s, std::mt19937_64 &rng) {
  o->s = s;
  for (int k = 0; k < SETS; k++) {
    o->a[k].resize(s.na);
    o->b[k].resize(s.nb);
    for (auto &x : o->a[k]) x = rng();
    for (auto &x : o->b[k]) x = rng();
  }
  o->r.assign(s.na + s.nb, 0);
}

inline void run_one(method m, operands *o, int k) {
  mp_limb *r = o->r.data();
  const mp_limb *a = o->a[k].data(), *b = o->b[k].data();
  switch (m) {
    case NEW:
      mp_mul_basecase(r, a, o->s.na, b, o->s.nb);
      break;
    case ROWS:
      rows_basecase(r, a, o->s.na, b, o->s.nb);
      break;
    default:
      gmp_product(r, a, o->s.na, b, o->s.nb);
      break;
  }
  __asm__ volatile("" ::"r"(r) : "memory");
}

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

// Seconds for `calls` products cycling through the operand list.
double batch(method m, std::vector<operands> &ops, int64_t calls) {
  double t0 = now();
  size_t j = 0;
  for (int64_t i = 0; i < calls; i++) {
    run_one(m, &ops[j], (int)(i & (SETS - 1)));
    if (++j == ops.size()) j = 0;
  }
  return now() - t0;
}

// The three methods agree on every operand set.
bool check(std::vector<operands> &ops) {
  for (operands &o : ops) {
    for (int k = 0; k < SETS; k++) {
      Limbs want;
      for (int m = 0; m < METHODS; m++) {
        o.r.assign(o.s.na + o.s.nb, ~(mp_limb)0);
        run_one((method)m, &o, k);
        if (m == GMP) {
          if (o.r != want) return false;
        } else if (m == NEW) {
          want = o.r;
        } else if (o.r != want) {
          return false;
        }
      }
    }
  }
  return true;
}

// Best nanoseconds per product of each method on this operand list.
void time_list(std::vector<operands> &ops, int rounds, double best[METHODS]) {
  // Calls per batch: about 20 us with the slowest method.
  int64_t calls = 64;
  for (;;) {
    double t = 0;
    for (int m = 0; m < METHODS; m++) {
      double x = batch((method)m, ops, calls);
      if (x > t) t = x;
    }
    if (t >= 2e-5 || calls >= (1 << 22)) break;
    calls *= 2;
  }
  for (int m = 0; m < METHODS; m++) best[m] = 1e30;
  for (int k = 0; k < rounds; k++) {
    for (int m = 0; m < METHODS; m++) {
      double t = batch((method)m, ops, calls) / calls;
      if (t < best[m]) best[m] = t;
    }
  }
  for (int m = 0; m < METHODS; m++) best[m] *= 1e9;
}

void print_line(const char *name, const double t[METHODS]) {
  printf("%-10s %9.2f %9.2f %9.2f %8.2f %8.2f\n", name, t[ROWS], t[NEW],
         t[GMP], t[ROWS] / t[NEW], t[GMP] / t[NEW]);
  fflush(stdout);
}

int usage() {
  fprintf(stderr,
          "usage: bench_basecase [--portable | --mulx] [--rounds N] "
          "[--count na nb new|rows|gmp calls]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  bool portable = false, force_mulx = false;
  int rounds = 300;
  int64_t count_na = 0, count_nb = 0, count_calls = 0;
  int count_method = -1;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--portable") == 0) {
      portable = true;
    } else if (strcmp(argv[i], "--mulx") == 0) {
      force_mulx = true;
    } else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--count") == 0 && i + 4 < argc) {
      count_na = atol(argv[++i]);
      count_nb = atol(argv[++i]);
      const char *w = argv[++i];
      for (int m = 0; m < METHODS; m++)
        if (strcmp(w, kMethodNames[m]) == 0) count_method = m;
      count_calls = atol(argv[++i]);
      if (count_method < 0 || count_na < 1 || count_nb < 1) return usage();
    } else {
      return usage();
    }
  }
  if (portable) mp_limb_use_mulx = 0;
  if (force_mulx) mp_limb_use_mulx = 1;
  std::mt19937_64 rng(42);

  if (count_method >= 0) {
    std::vector<operands> ops(1);
    fill(&ops[0], {count_na, count_nb}, rng);
    batch((method)count_method, ops, count_calls);
    return 0;
  }

  printf("kernels: %s\n", mp_limb_use_mulx ? "mulx/adx" : "portable");
  printf("nanoseconds per product, best of %d rounds; old/new and gmp/new "
         "above 1 mean the new basecase is faster\n",
         rounds);
  printf("%-10s %9s %9s %9s %8s %8s\n", "na x nb", "old", "new", "gmp",
         "old/new", "gmp/new");

  std::vector<shape> shapes;
  for (int64_t n = 1; n <= 30; n++) shapes.push_back({n, n});
  for (int64_t nb : {1, 2, 3}) {
    for (int64_t na : {2, 3, 4, 5, 8, 12, 16, 23, 30})
      if (na > nb) shapes.push_back({na, nb});
  }
  for (shape s : {shape{30, 5}, shape{30, 8}, shape{30, 12}, shape{30, 17},
                  shape{24, 12}, shape{23, 11}, shape{48, 23}, shape{100, 7}})
    shapes.push_back(s);

  bool ok = true;
  for (shape s : shapes) {
    std::vector<operands> ops(1);
    fill(&ops[0], s, rng);
    if (!check(ops)) {
      fprintf(stderr, "wrong product at %ld x %ld\n", (long)s.na, (long)s.nb);
      ok = false;
      continue;
    }
    double t[METHODS];
    time_list(ops, rounds, t);
    char name[32];
    snprintf(name, sizeof name, "%ldx%ld", (long)s.na, (long)s.nb);
    print_line(name, t);
  }

  // Random shapes with nb <= na <= 24, weighted towards the small ones.
  std::vector<operands> mix(256);
  for (operands &o : mix) {
    int64_t na = 1 + (int64_t)(rng() % 24);
    if (rng() % 2) na = 1 + (int64_t)(rng() % 4);
    int64_t nb = 1 + (int64_t)(rng() % na);
    fill(&o, {na, nb}, rng);
  }
  if (!check(mix)) {
    fprintf(stderr, "wrong product in the mix\n");
    ok = false;
  } else {
    double t[METHODS];
    time_list(mix, rounds, t);
    print_line("mix", t);
  }
  return ok ? 0 : 1;
}
