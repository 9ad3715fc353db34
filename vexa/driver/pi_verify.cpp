// Checks of the result: what costs nothing (the series' denominator, the
// leading digits of the binary and the decimal result) and, on request, hex
// digits near the end of the binary result against the BBP formula, which
// finds them without any of the computation that made the result.
#include <time.h>

#include <atomic>

#include "pi_internal.h"
#include "threads/threads.h"

pi_result_hook_fn pi_result_fault_hook;

// 3.243F6A8885A308D3 and 3.1415926535897932384: the limb after the point of
// pi in base 2^64 and in base 10^19.
constexpr mp_limb PI_HEX_FRACTION_LIMB = 0x243f6a8885a308d3ULL;
constexpr mp_limb PI_DEC_FRACTION_LIMB = 1415926535897932384ULL;

void pi_check_series_root(mp_int *Q) {
  if (Q->len == 0)
    mp_fail("computed wrong: the denominator Q of the series is zero after "
            "the binary splitting");
}

void pi_check_denominator(mp_float *D) {
  if (D->len == 0)
    mp_fail("computed wrong: the denominator of pi is zero before the "
            "division");
}

// Whether r reads 3.<frac>... in its base: expn 1, positive, top limb 3 and
// the next limb equal to frac, or, when that limb is the last one (and so
// perhaps not exact), equal to frac in its top digits (frac / unit).
static bool starts_like_pi(mp_float *r, mp_limb frac, mp_limb unit) {
  int64_t L = r->len;
  if (L < 2 || r->negative || r->expn != 1 || mpt_get(r, L - 1) != 3)
    return false;
  mp_limb f = mpt_get(r, L - 2);
  return L >= 3 ? f == frac : f / unit == frac / unit;
}

static void fail_start(mp_float *r, const char *what, const char *want,
                       const char *fmt_top) {
  int64_t L = r->len;
  char top[64] = "0";
  if (L >= 2)
    snprintf(top, sizeof top, fmt_top, (unsigned long)mpt_get(r, L - 1),
             (unsigned long)mpt_get(r, L - 2));
  else if (L == 1)
    snprintf(top, sizeof top, "%lu", (unsigned long)mpt_get(r, 0));
  mp_fail("computed wrong: the %s result does not begin with %s (it begins "
          "%s%s, exponent %ld)",
          what, want, r->negative ? "-" : "", top, (long)r->expn);
}

void pi_check_binary_start(mp_float *x) {
  if (!starts_like_pi(x, PI_HEX_FRACTION_LIMB, mp_limb(1) << 16))
    fail_start(x, "binary", "3.243F6A8885A308D3", "%lX.%016lX");
}

void pi_check_decimal_start(mp_float *y) {
  if (!starts_like_pi(y, PI_DEC_FRACTION_LIMB, 100000))
    fail_start(y, "decimal", "3.1415926535897932384", "%lu.%019lu");
}

// ---------------------------------------------------------------------------
// The BBP check
// ---------------------------------------------------------------------------

namespace {

// Processor time of the calling thread: the check's cost, whatever else the
// machine runs.
int64_t thread_cpu_us() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

constexpr int BBP_MAX_CHUNKS = 1024;
// Below this many terms a piece is not worth a job of its own.
constexpr uint64_t BBP_MIN_CHUNK_TERMS = 4096;

struct BbpCheck {
  bool active;
  uint64_t d;                 // hex digits d+1 .. d+32 are compared
  mp_bbp_frac result;         // those digits as the result has them
  int64_t chunks;
  uint64_t chunk_terms;
  std::atomic<int64_t> next;
  std::atomic<int64_t> cpu_us;
  mp_bbp_frac sums[BBP_MAX_CHUNKS];
  ThreadJob *jobs[BBP_MAX_CHUNKS];
  int job_count;
  int64_t start_us;
};
BbpCheck bbp;

// Takes pieces of the sum until none is left; run by pool jobs and, at the
// end, by the main thread.
void bbp_worker(void *arg) {
  BbpCheck *c = (BbpCheck *)arg;
  for (;;) {
    int64_t i = c->next.fetch_add(1);
    if (i >= c->chunks) return;
    int64_t t0 = thread_cpu_us();
    uint64_t k0 = (uint64_t)i * c->chunk_terms;
    c->sums[i] = mp_bbp_main(c->d, k0, k0 + c->chunk_terms);
    c->cpu_us.fetch_add(thread_cpu_us() - t0);
  }
}

}  // namespace

int64_t pi_bbp_position(int64_t len) {
  // Fraction limb f (1 for the limb after the point) of a result of len
  // limbs has index len - 1 - f; the two limbs compared are fraction limbs
  // f0 and f0 + 1 with G limbs below them, and hex digit d + 1 is the first
  // digit of fraction limb f0.
  int64_t f0 = len - 2 - PI_BBP_GUARD_LIMBS;
  return f0 >= 2 ? 16 * (f0 - 1) : -1;
}

void pi_bbp_begin(mp_float *x) {
  BbpCheck *c = &bbp;
  c->active = false;
  if (!pi_cfg.bbp_check) return;
  int64_t pos = pi_bbp_position(x->len);
  if (pos < 0 || (uint64_t)pos > MP_BBP_MAX_POSITION) {
    printf("BBP check: the result is too short to leave guard digits, "
           "skipped\n");
    return;
  }
  c->active = true;
  c->d = (uint64_t)pos;
  c->result.hi = mpt_get(x, PI_BBP_GUARD_LIMBS + 1);
  c->result.lo = mpt_get(x, PI_BBP_GUARD_LIMBS);
  int threads = pi_cfg.threads;
  uint64_t pieces = c->d / BBP_MIN_CHUNK_TERMS;
  uint64_t want = 16 * (uint64_t)threads;
  if (want > BBP_MAX_CHUNKS) want = BBP_MAX_CHUNKS;
  if (pieces > want) pieces = want;
  if (pieces < 1) pieces = 1;
  c->chunk_terms = (c->d + pieces - 1) / pieces;
  c->chunks = (int64_t)((c->d + c->chunk_terms - 1) / c->chunk_terms);
  c->next.store(0);
  c->cpu_us.store(0);
  c->start_us = pi_now_us();
  // The main thread goes on with the base conversion and its products, with
  // the workers left over; the BBP jobs take the rest of the pool.  Without
  // a pool the sum is made in pi_bbp_end.
  int64_t jobs = threads > 1 ? threads - 1 : 0;
  if (jobs > c->chunks) jobs = c->chunks;
  c->job_count = (int)jobs;
  for (int j = 0; j < c->job_count; j++)
    c->jobs[j] = thread_job_submit(bbp_worker, c);
}

void pi_bbp_end() {
  BbpCheck *c = &bbp;
  if (!c->active) return;
  c->active = false;
  bbp_worker(c);
  for (int j = 0; j < c->job_count; j++) thread_job_free(c->jobs[j]);
  mp_bbp_frac sum = mp_bbp_tail(c->d);
  for (int64_t i = 0; i < c->chunks; i++) sum = mp_bbp_add(sum, c->sums[i]);
  // The result's two limbs are exact but for a carry from the guard limbs
  // below them (one unit); the sum is within its error bound.
  mp_limb tol = mp_bbp_error_units(c->d) + 1;
  unsigned long first = (unsigned long)c->d + 1, last = first + 31;
  if (mp_bbp_distance(sum, c->result) > tol) {
    mp_fail("computed wrong: hex digits %lu to %lu of the binary result, "
            "%016lX%016lX, differ from those of the BBP formula, "
            "%016lX%016lX",
            first, last, (unsigned long)c->result.hi,
            (unsigned long)c->result.lo, (unsigned long)sum.hi,
            (unsigned long)sum.lo);
  }
  printf("BBP check: hex digits %lu to %lu agree (%0.3f s of processor "
         "time, %0.3f s since the binary result)\n",
         first, last, c->cpu_us.load() / 1e6,
         (pi_now_us() - c->start_us) / 1e6);
  fflush(stdout);
}
