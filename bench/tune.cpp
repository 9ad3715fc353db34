// Tuning of the library's crossovers.  For each tunable threshold the
// operation it switches is timed on random operands at the sizes of a
// geometric grid, once with the process-wide setting forcing the small-size
// method and once forcing the large-size method.  The crossover is the
// smallest grid size from which the large-size method is faster at that size
// and at the next two grid points.  Each time is the best of several samples,
// a sample repeating the operation long enough for small sizes to be timed
// steadily; the two methods are sampled alternately so that both see the
// same load.  At every size each method's result is checked once against
// GMP; a mismatch ends the run with status 1.
//
// The large-size side sets the threshold to the size itself, so that only
// the top level changes method and everything below keeps the small-size one
// (one Karatsuba level over basecase products, one Newton level over
// schoolbook divisions), as the threshold would if it were set there.
//
//   tune [-v] [name...]   -v: the timings around each crossover; names pick
//                         thresholds by substring (karatsuba, fft, short,
//                         newton, exact, parallel)
//   tune methods [lo [hi [ratio]]]  the product methods (one FFT, the FFT pair, one
//                         NTT, the NTT pair) side by side on one thread, for
//                         n x n limbs from lo to hi (default 150..4194304,
//                         grid step 1.33)
//   tune method NAME n [reps]  one method alone (NAME as in the table above),
//                         reps products of n x n limbs, for whole-process
//                         timing
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "products/products_internal.h"
#include "numbers/numbers.h"
#include "threads/threads.h"
#include "tune_gmp.h"

namespace {

// A threshold no operand reaches.
constexpr int64_t NEVER = INT64_MAX;
// One sample repeats the operation for at least this long.
constexpr double SAMPLE_SECONDS = 0.01;
constexpr int SAMPLES = 11;
// Grid points in a row at which the large-size method must win.
constexpr int CONFIRM = 3;
// Points printed on each side of the crossover with -v.
constexpr int CONTEXT = 4;
// A threaded side that keeps fewer cores busy than this on average did not
// get the second core.
constexpr double BUSY_CORES = 1.2;

enum side { SMALL_SIDE = 0, LARGE_SIDE = 1 };

double clock_seconds(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return ts.tv_sec + 1e-9 * ts.tv_nsec;
}
double now() { return clock_seconds(CLOCK_MONOTONIC); }
double cpu_now() { return clock_seconds(CLOCK_PROCESS_CPUTIME_ID); }

std::vector<int64_t> geometric(int64_t lo, int64_t hi, double ratio) {
  std::vector<int64_t> g;
  for (double x = (double)lo; x <= hi * 1.0001; x *= ratio) {
    int64_t v = llround(x);
    if (g.empty() || v > g.back()) g.push_back(v);
  }
  return g;
}

// One grid point: the operation of one size under both settings.
struct subject {
  std::function<void(side)> force;   // sets the threshold for the side
  std::function<void()> run;         // the timed operation
  std::function<bool()> check;       // the last run's result is right
};

struct point {
  int64_t n;        // size in the threshold's unit
  int64_t limbs;    // operand size shown beside it (0: n is in limbs)
  double t[2];      // seconds per operation, indexed by side
  double cores[2];  // CPU time / wall time over the side's samples
};

struct threshold_report {
  const char *name;
  int64_t current;
  const char *unit;            // what n counts
  const char *method[2];       // names of the two sides
  bool threaded;               // show the cores the sides kept busy
  std::vector<point> points;
};

point measure(const char *name, int64_t n, const subject &s) {
  point p = {n, 0, {1e30, 1e30}, {0, 0}};
  int64_t reps[2];
  double wall[2] = {0, 0}, cpu[2] = {0, 0};
  for (side sd : {SMALL_SIDE, LARGE_SIDE}) {
    s.force(sd);
    double t0 = now();
    s.run();
    double t = now() - t0;
    if (!s.check()) {
      fprintf(stderr, "tune: %s: %s method gives a wrong result at size %ld\n",
              name, sd == SMALL_SIDE ? "small-size" : "large-size", (long)n);
      exit(1);
    }
    double r = ceil(SAMPLE_SECONDS / (t > 1e-9 ? t : 1e-9));
    reps[sd] = r < 1 ? 1 : r > 1e6 ? 1000000 : (int64_t)r;
  }
  for (int k = 0; k < SAMPLES; k++) {
    for (side sd : {SMALL_SIDE, LARGE_SIDE}) {
      s.force(sd);
      double c0 = cpu_now(), t0 = now();
      for (int64_t i = 0; i < reps[sd]; i++) s.run();
      double w = now() - t0;
      wall[sd] += w;
      cpu[sd] += cpu_now() - c0;
      if (w / reps[sd] < p.t[sd]) p.t[sd] = w / reps[sd];
    }
  }
  for (int sd = 0; sd < 2; sd++) p.cores[sd] = cpu[sd] / wall[sd];
  return p;
}

// Index of the first point from which the large-size method wins CONFIRM
// points in a row, or -1.
int crossover(const std::vector<point> &pts) {
  for (size_t i = 0; i + CONFIRM <= pts.size(); i++) {
    bool wins = true;
    for (int k = 0; k < CONFIRM; k++)
      wins = wins && pts[i + k].t[LARGE_SIDE] < pts[i + k].t[SMALL_SIDE];
    if (wins) return (int)i;
  }
  return -1;
}

void report(const threshold_report &rep, bool verbose) {
  const std::vector<point> &pts = rep.points;
  int c = crossover(pts);
  char found[64];
  if (c < 0)
    snprintf(found, sizeof found, "none up to %ld", (long)pts.back().n);
  else if (c == 0)
    snprintf(found, sizeof found, "<= %ld", (long)pts[0].n);
  else
    snprintf(found, sizeof found, "%ld", (long)pts[c].n);
  printf("%-30s default %7ld  crossover %-16s (%s)\n", rep.name,
         (long)rep.current, found, rep.unit);
  if (rep.threaded) {
    // On a loaded machine the pool's worker may hardly run: the figures
    // then compare one core with one core.
    double sum = 0;
    for (const point &p : pts) sum += p.cores[LARGE_SIDE];
    double mean = sum / pts.size();
    if (mean < BUSY_CORES)
      printf("  warning: the %s side kept only %.2f cores busy on average "
             "(another process holds the second core?)\n",
             rep.method[LARGE_SIDE], mean);
  }
  if (!verbose) return;
  int lo = 0, hi = (int)pts.size();
  if (c >= 0) {
    lo = c - CONTEXT > 0 ? c - CONTEXT : 0;
    hi = c + CONFIRM + CONTEXT < hi ? c + CONFIRM + CONTEXT : hi;
  }
  printf("  %10s", "size");
  if (pts[0].limbs) printf(" %10s", "limbs");
  printf(" %13s %13s %7s", rep.method[0], rep.method[1], "ratio");
  if (rep.threaded) printf(" %11s %11s", "small cores", "large cores");
  printf("\n");
  for (int i = lo; i < hi; i++) {
    const point &p = pts[i];
    printf("  %10ld", (long)p.n);
    if (p.limbs) printf(" %10ld", (long)p.limbs);
    printf(" %11.2fus %11.2fus %7.3f", p.t[0] * 1e6, p.t[1] * 1e6,
           p.t[1] / p.t[0]);
    if (rep.threaded) printf(" %11.2f %11.2f", p.cores[0], p.cores[1]);
    printf("%s\n", i == c ? "  <-" : "");
  }
  fflush(stdout);
}

// n random limbs, the top one nonzero.
std::vector<mp_limb> random_limbs(std::mt19937_64 &rng, int64_t n) {
  std::vector<mp_limb> v(n);
  for (mp_limb &x : v) x = rng();
  if (n > 0 && v[n - 1] == 0) v[n - 1] = 1;
  return v;
}

std::vector<mp_limb> gmp_product(const std::vector<mp_limb> &a,
                                 const std::vector<mp_limb> &b) {
  std::vector<mp_limb> r(a.size() + b.size());
  gmp_mul(r.data(), a.data(), a.size(), b.data(), b.size());
  return r;
}

void int_set(mp_int *z, const std::vector<mp_limb> &v) {
  mpt_resize(z, v.size(), MP_PLACE_RAM);
  if (!v.empty()) memcpy(z->limbs, v.data(), 8 * v.size());
  z->negative = 0;
  mpt_normalize(z);
}

// z equals the non-negative value v (zero limbs at v's top allowed).
bool int_equals(const mp_int *z, const std::vector<mp_limb> &v) {
  int64_t n = v.size();
  while (n > 0 && v[n - 1] == 0) n--;
  return !z->negative && z->len == n &&
         (n == 0 || memcmp(z->limbs, v.data(), 8 * n) == 0);
}

// Records whose destructor releases the limbs, for the lambdas' captures.
struct int_holder {
  mp_int z;
  int_holder() { mpz_init(&z); }
  ~int_holder() { mpz_clear(&z); }
  int_holder(const int_holder &) = delete;
  int_holder &operator=(const int_holder &) = delete;
};
struct table_holder {
  mp_table t;
  table_holder() { mpt_init(&t); }
  ~table_holder() { mpt_clear(&t); }
  table_holder(const table_holder &) = delete;
  table_holder &operator=(const table_holder &) = delete;
};

// mp_mul of n x n limbs: basecase against one Karatsuba level.
threshold_report tune_karatsuba() {
  threshold_report rep = {"mp_karatsuba_threshold",
                          MP_KARATSUBA_THRESHOLD_DEFAULT,
                          "limbs, mp_mul n x n",
                          {"basecase", "karatsuba"},
                          false,
                          {}};
  int64_t saved = mp_karatsuba_threshold;
  std::mt19937_64 rng(1);
  for (int64_t n : geometric(8, 160, 1.1)) {
    std::vector<mp_limb> a = random_limbs(rng, n), b = random_limbs(rng, n);
    std::vector<mp_limb> ref = gmp_product(a, b), r(2 * n, ~(mp_limb)0);
    subject s = {
        [&](side sd) { mp_karatsuba_threshold = sd == LARGE_SIDE ? n : NEVER; },
        [&] { mp_mul(r.data(), a.data(), n, b.data(), n); },
        [&] {
          bool ok = r == ref;
          r.assign(2 * n, ~(mp_limb)0);
          return ok;
        }};
    rep.points.push_back(measure(rep.name, n, s));
  }
  mp_karatsuba_threshold = saved;
  return rep;
}

// mpz_mul of (ratio*n) x n limbs: mp_mul against the transform front end.
threshold_report tune_fft(int ratio, const char *name, const char *unit) {
  threshold_report rep = {name, MP_FFT_THRESHOLD_DEFAULT, unit,
                          {"mp_mul", "fft_mul_tab"}, false, {}};
  int64_t saved = mp_fft_threshold;
  std::mt19937_64 rng(2 + ratio);
  for (int64_t n : geometric(16, 1024, 1.12)) {
    std::vector<mp_limb> va = random_limbs(rng, ratio * n),
                         vb = random_limbs(rng, n);
    std::vector<mp_limb> ref = gmp_product(va, vb);
    int_holder a, b, r;
    int_set(&a.z, va);
    int_set(&b.z, vb);
    subject s = {
        [&](side sd) { mp_fft_threshold = sd == LARGE_SIDE ? n : NEVER; },
        [&] { mpz_mul(&r.z, &a.z, &b.z); },
        [&] {
          bool ok = int_equals(&r.z, ref);
          mpz_set_ui(&r.z, 0);
          return ok;
        }};
    rep.points.push_back(measure(rep.name, n, s));
  }
  mp_fft_threshold = saved;
  return rep;
}

// mpz_divrem of 2n by n limbs: schoolbook against the Newton division.
threshold_report tune_newton() {
  threshold_report rep = {"mp_newton_div_threshold",
                          MP_NEWTON_DIV_THRESHOLD_DEFAULT,
                          "quotient limbs, mpz_divrem 2n / n",
                          {"schoolbook", "newton"},
                          false,
                          {}};
  int64_t saved = mp_newton_div_threshold;
  std::mt19937_64 rng(3);
  for (int64_t n : geometric(16, 4096, 1.15)) {
    std::vector<mp_limb> va = random_limbs(rng, 2 * n),
                         vb = random_limbs(rng, n);
    std::vector<mp_limb> rq(n + 1), rr(n);
    gmp_tdiv_qr(rq.data(), rr.data(), va.data(), 2 * n, vb.data(), n);
    int_holder a, b, q, r;
    int_set(&a.z, va);
    int_set(&b.z, vb);
    int64_t qn = a.z.len - b.z.len;
    subject s = {
        [&](side sd) {
          mp_newton_div_threshold = sd == LARGE_SIDE ? qn : NEVER;
        },
        [&] { mpz_divrem(&q.z, &r.z, &a.z, &b.z); },
        [&] {
          bool ok = int_equals(&q.z, rq) && int_equals(&r.z, rr);
          mpz_set_ui(&q.z, 0);
          mpz_set_ui(&r.z, 0);
          return ok;
        }};
    rep.points.push_back(measure(rep.name, qn, s));
  }
  mp_newton_div_threshold = saved;
  return rep;
}

// mpz_divexact of 2n by n limbs: the limb algorithm against the quotient
// through floating point.
threshold_report tune_exact() {
  threshold_report rep = {"mp_exact_div_threshold",
                          MP_EXACT_DIV_THRESHOLD_DEFAULT,
                          "quotient limbs, mpz_divexact 2n / n",
                          {"limbs", "float"},
                          false,
                          {}};
  int64_t saved = mp_exact_div_threshold;
  std::mt19937_64 rng(4);
  for (int64_t n : geometric(16, 6144, 1.15)) {
    std::vector<mp_limb> vq = random_limbs(rng, n), vb = random_limbs(rng, n);
    std::vector<mp_limb> va = gmp_product(vq, vb);
    int_holder a, b, q;
    int_set(&a.z, va);
    int_set(&b.z, vb);
    int64_t qn = a.z.len - b.z.len;
    subject s = {
        [&](side sd) {
          mp_exact_div_threshold = sd == LARGE_SIDE ? qn : NEVER;
        },
        [&] { mpz_divexact(&q.z, &a.z, &b.z); },
        [&] {
          bool ok = int_equals(&q.z, vq);
          mpz_set_ui(&q.z, 0);
          return ok;
        }};
    rep.points.push_back(measure(rep.name, qn, s));
  }
  mp_exact_div_threshold = saved;
  return rep;
}

struct float_holder {
  mp_float x;
  float_holder() { mpf_init(&x); }
  ~float_holder() { mpf_clear(&x); }
  float_holder(const float_holder &) = delete;
  float_holder &operator=(const float_holder &) = delete;
};

void float_set(mp_float *x, const std::vector<mp_limb> &v, int64_t expn) {
  mpt_resize(x, v.size(), MP_PLACE_RAM);
  memcpy(x->limbs, v.data(), 8 * v.size());
  x->expn = expn;
  x->negative = 0;
  mpf_normalize(x);
}

gmp_float_view view(const mp_float *x) {
  return {x->limbs, x->len, x->expn, x->negative};
}

// The Newton residual a - b*c of a division at precision p (mpf_sub_mul_mp
// as mpf_div calls it: b the p-limb divisor, c the h-limb first quotient,
// a agreeing with b*c on its top h - 2 limbs): the plain product against the
// wrapped one.  The size is the wrapped product's length m (p + 3 here),
// which the threshold is compared with.
threshold_report tune_short() {
  threshold_report rep = {"mp_short_product_threshold",
                          MP_SHORT_PRODUCT_THRESHOLD_DEFAULT,
                          "limbs of the wrapped product, mpf_sub_mul_mp "
                          "p x p/2",
                          {"plain", "wrapped"},
                          false,
                          {}};
  int64_t saved = mp_short_product_threshold;
  std::mt19937_64 rng(6);
  for (int64_t p : geometric(16, 2048, 1.12)) {
    int64_t h = (p + 2) / 2, n = h - 2, m = p + 3;
    std::vector<mp_limb> vb = random_limbs(rng, p), vc = random_limbs(rng, h);
    // Top bits set: the product's top limb is nonzero, its exponent 0.
    vb[p - 1] |= mp_limb(1) << 63;
    vc[h - 1] |= mp_limb(1) << 63;
    std::vector<mp_limb> prod = gmp_product(vb, vc);
    // a: the product's top p limbs, those below its top n limbs random.
    std::vector<mp_limb> va(prod.end() - p, prod.end());
    for (int64_t i = 0; i < p - n; i++) va[i] = rng();
    float_holder a, b, c, r;
    float_set(&a.x, va, 0);
    float_set(&b.x, vb, 0);
    float_set(&c.x, vc, 0);
    subject s = {
        [&](side sd) {
          mp_short_product_threshold = sd == LARGE_SIDE ? m : NEVER;
        },
        [&] { mpf_sub_mul_mp(&r.x, &a.x, &b.x, &c.x, n, p, 0); },
        [&] {
          // Both routes are within a unit of a's last limb.
          return gmp_sub_mul_close(view(&r.x), view(&a.x), view(&b.x),
                                   view(&c.x), a.x.expn - p);
        }};
    rep.points.push_back(measure(rep.name, m, s));
  }
  mp_short_product_threshold = saved;
  return rep;
}

// fft_mul_tab of n x n limbs on two threads: conversions on one thread
// against conversions cut in ranges on both.  The size is the coefficient
// count of one operand's conversion (its pieces); the product's rounding
// back converts about twice as many.
threshold_report tune_parallel() {
  threshold_report rep = {"fft_parallel_min_coeffs",
                          FFT_PARALLEL_MIN_COEFFS_DEFAULT,
                          "coefficients of one operand, fft_mul_tab n x n, "
                          "2 threads",
                          {"serial", "parallel"},
                          true,
                          {}};
  int64_t saved = fft_parallel_min_coeffs;
  int saved_threads = fft_get_nb_threads();
  thread_pool_init(2);
  fft_set_nb_threads(2);
  std::mt19937_64 rng(5);
  for (int64_t n : geometric(2048, 262144, 1.25)) {
    std::vector<mp_limb> va = random_limbs(rng, n), vb = random_limbs(rng, n);
    std::vector<mp_limb> ref = gmp_product(va, vb);
    table_holder a, b, r;
    mpt_new_ram(&a.t, n);
    mpt_new_ram(&b.t, n);
    memcpy(a.t.limbs, va.data(), 8 * n);
    memcpy(b.t.limbs, vb.data(), 8 * n);
    int bits = 0;
    fft_choose_len(2 * n, nullptr, &bits, MP_MUL_FULL);
    int64_t pieces = (64 * n + bits - 1) / bits;
    subject s = {
        [&](side sd) {
          fft_parallel_min_coeffs = sd == LARGE_SIDE ? 0 : NEVER;
        },
        [&] {
          fft_mul_tab(&r.t, 2 * n, &a.t, 0, n, &b.t, 0, n, 0, MP_MUL_FULL);
        },
        [&] {
          bool ok = r.t.len == 2 * n &&
                    memcmp(r.t.limbs, ref.data(), 16 * n) == 0;
          mpt_resize(&r.t, 0, MP_PLACE_RAM);
          return ok;
        }};
    point p = measure(rep.name, pieces, s);
    p.limbs = n;
    rep.points.push_back(p);
  }
  fft_parallel_min_coeffs = saved;
  fft_set_nb_threads(saved_threads);
  return rep;
}

// The four ways of making a plain product in RAM, timed on one thread at
// the sizes of a geometric grid and at both sides of every row boundary of
// the FFT's plain size table (where the coefficient size drops a bit and
// the FFT's length jumps).  Each method is called directly, without the
// front end's choice and check; its first result at each size is compared
// with GMP's.  Times are CPU seconds of the process, the best of several
// rounds in which the methods take turns.
struct method_row {
  int64_t n;            // operand limbs, n x n
  int bits;             // coefficient bits of the single FFT
  int64_t len[2];       // points of the single FFT and of one of the pair's
  double t[4];          // seconds, indexed by fft_mul_method - 1
  int64_t mem[4];       // the method's memory estimate, bytes
};

const char *const METHOD_NAMES[4] = {"fft", "fft pair", "ntt", "ntt pair"};

int64_t run_one_method(fft_mul_method m, mp_table *r, mp_table *a,
                       mp_table *b, int64_t n, mp_threads one) {
  switch (m) {
    case FFT_MUL_SINGLE:
      return fft_mul(r, 2 * n, a, 0, n, b, 0, n, 0, MP_MUL_FULL, one);
    case FFT_MUL_CRT: {
      mp_mul_verdict v;
      return fft_mul_crt_halves(r, 2 * n, a, 0, n, b, 0, n, 0, MP_MUL_FULL,
                                one, &v);
    }
    case NTT_MUL_SINGLE:
      return ntt_mul(r, 2 * n, a, 0, n, b, 0, n, 0, MP_MUL_FULL, one);
    case NTT_MUL_CRT:
      return ntt_mul_crt(r, 2 * n, a, 0, n, b, 0, n, 0, MP_MUL_FULL, one);
  }
  return -1;
}

// Operand sizes: a geometric grid of n x n products and, for every row of
// the plain size table, the largest n it takes and n + 1.
std::vector<int64_t> method_sizes(int64_t lo, int64_t hi, double ratio) {
  std::vector<int64_t> sizes = geometric(lo, hi, ratio);
  int bits_lo = 0, bits_hi = 0;
  fft_choose_len(2 * lo, nullptr, &bits_lo, MP_MUL_FULL);
  fft_choose_len(2 * hi, nullptr, &bits_hi, MP_MUL_FULL);
  for (int bits = bits_lo; bits > bits_hi; bits--) {
    // The largest n whose product still takes this coefficient size.
    int64_t x = lo, y = hi;
    while (y - x > 1) {
      int64_t mid = x + (y - x) / 2;
      int b = 0;
      fft_choose_len(2 * mid, nullptr, &b, MP_MUL_FULL);
      (b >= bits ? x : y) = mid;
    }
    sizes.push_back(x);
    sizes.push_back(x + 1);
  }
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  return sizes;
}

int tune_methods(int64_t lo, int64_t hi, double ratio) {
  static std::atomic<int> one_thread{1};
  mp_threads one = &one_thread;
  printf("Plain products n x n on one thread, CPU seconds (best of rounds); "
         "memory estimates in MiB\n");
  printf("%9s %4s %9s %9s", "n", "bits", "fft len", "pair len");
  for (const char *name : METHOD_NAMES) printf(" %10s", name);
  for (const char *name : METHOD_NAMES) printf(" %8s", name);
  printf("  fastest  order's choice\n");
  std::mt19937_64 rng(7);
  for (int64_t n : method_sizes(lo, hi, ratio)) {
    method_row row = {n, 0, {0, 0}, {1e30, 1e30, 1e30, 1e30}, {0, 0, 0, 0}};
    row.len[0] = fft_choose_len(2 * n, nullptr, &row.bits, MP_MUL_FULL);
    row.len[1] = fft_choose_len(n, nullptr, nullptr, MP_MUL_CYCLIC);
    std::vector<mp_limb> va = random_limbs(rng, n), vb = random_limbs(rng, n);
    std::vector<mp_limb> ref = gmp_product(va, vb);
    table_holder a, b;
    mpt_new_ram(&a.t, n);
    mpt_new_ram(&b.t, n);
    memcpy(a.t.limbs, va.data(), 8 * n);
    memcpy(b.t.limbs, vb.data(), 8 * n);
    for (int m = 0; m < 4; m++)
      row.mem[m] = fft_mul_mem_estimate(2 * n, &a.t, 0, n, &b.t, 0, n, 0,
                                        (fft_mul_method)(m + 1), MP_MUL_FULL);
    // Rounds enough for a steady best, fewer for the long products.
    const double est = 2e-8 * n * std::log2((double)n + 2);
    const int rounds = est > 0.2 ? 3 : est > 0.02 ? 5 : 9;
    int64_t reps = (int64_t)std::ceil(SAMPLE_SECONDS / est);
    if (reps < 1) reps = 1;
    for (int round = 0; round < rounds; round++)
      for (int m = 0; m < 4; m++) {
        if (row.mem[m] >= FFT_MEM_IMPOSSIBLE) continue;
        table_holder r;
        double c0 = cpu_now();
        for (int64_t i = 0; i < reps; i++) {
          mpt_resize(&r.t, 0, MP_PLACE_RAM);
          run_one_method((fft_mul_method)(m + 1), &r.t, &a.t, &b.t, n, one);
        }
        double t = (cpu_now() - c0) / reps;
        if (t < row.t[m]) row.t[m] = t;
        if (round == 0 &&
            (r.t.len != 2 * n ||
             memcmp(r.t.limbs, ref.data(), 16 * n) != 0)) {
          fprintf(stderr, "tune: methods: %s gives a wrong product at "
                  "n = %ld\n", METHOD_NAMES[m], (long)n);
          return 1;
        }
      }
    int fastest = 0, order = row.mem[0] < FFT_MEM_IMPOSSIBLE ? 0 : 1;
    for (int m = 1; m < 4; m++)
      if (row.t[m] < row.t[fastest]) fastest = m;
    printf("%9ld %4d %9ld %9ld", (long)n, row.bits, (long)row.len[0],
           (long)row.len[1]);
    for (int m = 0; m < 4; m++)
      if (row.t[m] < 1e29) printf(" %10.6f", row.t[m]);
      else printf(" %10s", "-");
    for (int m = 0; m < 4; m++)
      if (row.mem[m] < FFT_MEM_IMPOSSIBLE)
        printf(" %8.2f", row.mem[m] / 1048576.0);
      else printf(" %8s", "-");
    printf("  %-8s %-8s %.3f\n", METHOD_NAMES[fastest], METHOD_NAMES[order],
           row.t[order] / row.t[fastest]);
    fflush(stdout);
  }
  return 0;
}

int run_method_alone(fft_mul_method m, int64_t n, int64_t reps) {
  static std::atomic<int> one_thread{1};
  std::mt19937_64 rng(n);
  table_holder a, b, r;
  mpt_new_ram(&a.t, n);
  mpt_new_ram(&b.t, n);
  for (int64_t i = 0; i < n; i++) {
    a.t.limbs[i] = rng();
    b.t.limbs[i] = rng();
  }
  if (fft_mul_mem_estimate(2 * n, &a.t, 0, n, &b.t, 0, n, 0, m,
                           MP_MUL_FULL) >= FFT_MEM_IMPOSSIBLE)
    return 2;
  for (int64_t i = 0; i < reps; i++) {
    mpt_resize(&r.t, 0, MP_PLACE_RAM);
    run_one_method(m, &r.t, &a.t, &b.t, n, &one_thread);
  }
  return 0;
}

struct entry {
  const char *key;
  std::function<threshold_report()> tune;
};

}  // namespace

int main(int argc, char **argv) {
  bool verbose = false;
  std::vector<std::string> picks;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-v") == 0) {
      verbose = true;
    } else if (argv[i][0] == '-') {
      fprintf(stderr, "usage: tune [-v] [name...]\n");
      return 2;
    } else {
      picks.push_back(argv[i]);
    }
  }
  mp_settings settings = mp_settings_for(-1);
  mp_init(&settings);
  if (!picks.empty() && picks[0] == "methods") {
    // tune methods [lo [hi [ratio]]]: operand limbs of the n x n products
    // and the grid's step.
    int64_t lo = picks.size() > 1 ? atoll(picks[1].c_str())
                                    : MP_FFT_THRESHOLD_DEFAULT;
    int64_t hi = picks.size() > 2 ? atoll(picks[2].c_str()) : 4194304;
    if (lo < MP_FFT_THRESHOLD_DEFAULT || hi < lo) {
      fprintf(stderr, "tune: methods: sizes from %ld limbs up\n",
              (long)MP_FFT_THRESHOLD_DEFAULT);
      return 2;
    }
    double ratio = picks.size() > 3 ? atof(picks[3].c_str()) : 1.33;
    return tune_methods(lo, hi, ratio > 1.001 ? ratio : 1.33);
  }
  if (!picks.empty() && picks[0] == "method") {
    // tune method NAME n [reps]: one method alone on n x n limbs, for
    // timing the whole process from outside (A against B in turn).
    int m = 0;
    while (m < 4 && (picks.size() < 2 || picks[1] != METHOD_NAMES[m])) m++;
    int64_t n = picks.size() > 2 ? atoll(picks[2].c_str()) : 0;
    int64_t reps = picks.size() > 3 ? atoll(picks[3].c_str()) : 1;
    if (m == 4 || n < MP_FFT_THRESHOLD_DEFAULT || reps < 1) {
      fprintf(stderr, "usage: tune method 'fft'|'fft pair'|'ntt'|'ntt pair' "
                      "n [reps]\n");
      return 2;
    }
    return run_method_alone((fft_mul_method)(m + 1), n, reps);
  }
  const entry entries[] = {
      {"karatsuba", tune_karatsuba},
      {"fft",
       [] { return tune_fft(1, "mp_fft_threshold", "limbs, mpz_mul n x n"); }},
      {"fft", [] {
         return tune_fft(4, "mp_fft_threshold (4n x n)",
                         "limbs of the shorter operand, mpz_mul 4n x n");
       }},
      {"short", tune_short},
      {"newton", tune_newton},
      {"exact", tune_exact},
      {"parallel", tune_parallel},
  };
  int done = 0;
  for (const entry &e : entries) {
    bool wanted = picks.empty();
    for (const std::string &p : picks)
      wanted = wanted || std::string(e.key).find(p) != std::string::npos ||
               p.find(e.key) != std::string::npos;
    if (!wanted) continue;
    report(e.tune(), verbose);
    done++;
  }
  if (done == 0) {
    fprintf(stderr, "tune: no threshold matches; names: karatsuba fft short "
                    "newton exact parallel\n");
    return 2;
  }
  return 0;
}
