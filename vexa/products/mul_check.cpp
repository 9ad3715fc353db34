// Checks of every product: residues of the operands against the residue of
// the result, the statistics of the checks, and what a failure does.
#include <time.h>

#include <cstdio>

#include "products/products_internal.h"

#define VX_UNIT "fftmul"

mul_fault_hook_fn mul_result_fault_hook = nullptr;
mul_stats mul_check_stats;

namespace {

constexpr mp_limb MOD64 = ~(mp_limb)0;

// The thread's CPU time: on a loaded machine wall time would count the
// checks' waits for a core as their cost.
int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

void add_check_time(int64_t t0) {
  mul_check_stats.check_ns.fetch_add(now_ns() - t0, std::memory_order_relaxed);
}

mp_limb residue(mp_table *t, int64_t i, int64_t n, mp_limb m) {
  return n > 0 ? mpt_mod1(t, i, n, m, 0) : 0;
}

mp_limb mulmod(mp_limb x, mp_limb y, mp_limb m) {
  return (mp_limb)(((unsigned __int128)x * y) % m);
}

const char *kind_name(mp_mul_kind kind) {
  switch (kind) {
    case MP_MUL_FULL: return "plain";
    case MP_MUL_CYCLIC: return "cyclic";
    case MP_MUL_NEGACYCLIC: return "negacyclic";
  }
  VX_FATAL("unknown product kind %d\n", (int)kind);
}

}  // namespace

namespace {

// The residues that apply: both for a plain product (one pass), the one
// modulo 2^64 - 1 for a cyclic product.
mp_residues residues(const mul_check *c, mp_table *t, int64_t i, int64_t n) {
  mp_residues r = {0, 0};
  if (c->use61)
    mpt_mod_residues(t, i, n, &r);
  else if (c->use64)
    r.m64 = residue(t, i, n, MOD64);
  return r;
}

}  // namespace

void mul_check_begin(mul_check *c, mp_table *a, int64_t ai, int64_t na,
                     mp_table *b, int64_t bi, int64_t nb, mp_mul_kind kind) {
  const int64_t t0 = now_ns();
  const bool square = mpt_is_square(a, ai, na, b, bi, nb);
  c->kind = kind;
  c->use64 = kind != MP_MUL_NEGACYCLIC;
  c->use61 = kind == MP_MUL_FULL;
  c->a = residues(c, a, ai, na);
  c->b = square ? c->a : residues(c, b, bi, nb);
  add_check_time(t0);
}

bool mul_check_result(const mul_check *c, mp_table *r, int64_t rn) {
  mul_check_stats.checked.fetch_add(1, std::memory_order_relaxed);
  const int64_t t0 = now_ns();
  const mp_residues got = residues(c, r, 0, rn);
  const bool ok =
      (!c->use64 || got.m64 == mulmod(c->a.m64, c->b.m64, MOD64)) &&
      (!c->use61 || got.m61 == mulmod(c->a.m61, c->b.m61, MP_P61));
  add_check_time(t0);
  return ok;
}

void mul_check_failed(int attempt, int64_t na, int64_t nb, int64_t rn,
                      mp_mul_kind kind) {
  mul_check_stats.failed.fetch_add(1, std::memory_order_relaxed);
  if (attempt > 0)
    mp_fail("the machine computed wrong twice: a %s product of %ld x %ld "
            "limbs (%ld limbs) failed its check again when made by the NTT",
            kind_name(kind), (long)na, (long)nb, (long)rn);
  mul_check_stats.redone.fetch_add(1, std::memory_order_relaxed);
  // The progress line may stand unfinished on stdout.
  fflush(stdout);
  fprintf(stderr,
          "Invalid chksum na=%ld nb=%ld nr=%ld mod=%d neg=%d: making the "
          "product again by the NTT\n",
          (long)na, (long)nb, (long)rn, mp_mul_kind_mod(kind),
          mp_mul_kind_neg(kind));
  fflush(stderr);
}

void mul_print_stats() {
  const mul_stats &s = mul_check_stats;
  printf("Product checks=%ld, failed=%ld, made again by the NTT=%ld, "
         "time=%.3f s\n",
         (long)s.checked.load(), (long)s.failed.load(), (long)s.redone.load(),
         s.check_ns.load() * 1e-9);
}
