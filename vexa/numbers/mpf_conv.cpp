// Conversion of a binary floating-point number into base-b digits: a
// divide-and-conquer over powers of the odd part of b, streaming the digits
// into the result table from the top down.
#include <atomic>
#include <cmath>

#include "numbers/numbers_internal.h"
#include "threads/threads.h"

conv_pow *mpf_base_pows(int64_t *count, int64_t n, mp_limb base) {
  VX_ASSERT(n >= 1);
  int64_t K = 64 - __builtin_clzll((unsigned long long)n);
  conv_pow *tab = (conv_pow *)mp_mallocz(K * (int64_t)sizeof(conv_pow),
                                          MP_TAG_MPX);
  int64_t nk = n;
  for (int64_t k = K - 1; k >= 0; k--) {
    mpz_init(&tab[k].value);
    tab[k].digits = (nk + 1) / 2;
    nk /= 2;
  }

  mp_int P, B;
  mpz_init(&P);
  mpz_init(&B);
  mpz_set_ui(&P, 1);
  if (base == 0) {
    mpz_set_ui(&B, 1);
    mpz_mul_2exp(&B, &B, 64);
  } else {
    mpz_set_ui(&B, base);
  }
  // Invariant: P = base^e with e = floor(n_k / 2), so that every level is P
  // or P * base.
  int64_t e = 0;
  bool p_moved = false;
  for (int64_t k = 0; k < K; k++) {
    bool up = tab[k].digits != e;
    bool last = k == K - 1;
    if (up) {
      VX_ASSERT(tab[k].digits == e + 1);
      mpz_mul(&tab[k].value, &P, &B);
    } else if (last) {
      mpz_move(&tab[k].value, &P);   // P is not needed any more
      p_moved = true;
    } else {
      mpz_set(&tab[k].value, &P);
    }
    if (last) break;
    mpz_mul(&P, &P, &P);
    if (up) {
      mpz_mul(&P, &P, &B);
      e = 2 * e + 1;
    } else {
      e = 2 * e;
    }
  }
  if (!p_moved) mpz_clear(&P);
  mpz_clear(&B);
  *count = K;
  return tab;
}

void mpf_base_pows_free(conv_pow *tab, int64_t count) {
  if (!tab) return;
  for (int64_t k = 0; k < count; k++) mpz_clear(&tab[k].value);
  mp_free(tab, MP_TAG_MPX);
}

// Limbs needed to hold `digits` base digits of beta bits each.
static int64_t conv_limbs_for(int64_t digits, double beta) {
  return (int64_t)std::ceil((double)digits * beta / 64.0);
}

static void conv_top2(mp_table *A, mp_limb *a1, mp_limb *a0) {
  if (!mpt_on_disk(A)) {
    *a1 = A->limbs[A->len - 1];
    *a0 = A->limbs[A->len - 2];
    return;
  }
  mp_limb top[2];
  mp_handle h;
  mpt_open(&h, A, MP_ACCESS_READ);
  mpt_read(&h, top, A->len - 2, 2);
  mpt_close(&h);
  *a1 = top[1];
  *a0 = top[0];
}

static void conv_halves_parallel(mp_conv_stream *s, mp_table *A,
                                 conv_pow *tab, int64_t K, int64_t k,
                                 int64_t lo, int64_t hi, int64_t m);

// Below this many digits the top split runs on one thread.
constexpr int64_t CONV_PARALLEL_DIGITS = int64_t(1) << 13;

// The digits [lo, hi - m) of 0.A, after the top m: T = the fraction of A
// past those digits, U = T * o^m, then the recursion on U.  release_a frees
// A's limbs once T is taken (A is then the conversion's own number).
static void conv_lower(mp_conv_stream *s, mp_table *A, conv_pow *tab,
                       int64_t K, int64_t k, int64_t lo, int64_t hi, int64_t m,
                       bool release_a) {
  // T = frac(A * 2^(z*m)) over the window of A that the remaining digits
  // need; the power of two is a shift, so the table holds powers of o only.
  const int64_t len = A->len;
  int64_t w = conv_limbs_for(hi - lo, s->beta) + 2;
  if (w > len) w = len;
  const int64_t zm = (int64_t)s->z * m;
  const int64_t t = w - zm / 64;
  const int shift = (int)(zm % 64);
  VX_ASSERT(t >= 1);
  mp_table T;
  mpt_init(&T);
  mpt_new(&T, t);
  if (shift)
    mpt_shl(&T, 0, A, len - w, t, shift, 0);
  else
    mpt_copy(&T, 0, A, len - w, t);

  if (release_a && A->limbs != A->inline_limbs) {
    mpt_clear(A);
    mpt_init(A);
  }

  // U = T * o^m, only as far down as the remaining digits need: the low d
  // limbs are dropped, and a cyclic product of g limbs folds the unneeded
  // top of the exact product onto limbs below d.
  mp_int *V = &tab[k].value;
  const int64_t lv = V->len;
  int64_t d = t - 2 - conv_limbs_for(hi - m - lo, s->beta);
  if (d < 0) d = 0;
  int64_t g = lv + t + 1 - d;
  if (g < t) g = t;
  mp_table U;
  mpt_init(&U);
  if (g >= mp_short_product_threshold) {
    int64_t got =
        fft_mul_tab(&U, g, &T, 0, t, V, 0, lv, MP_MUL_CONSUME_A, MP_MUL_CYCLIC);
    VX_ASSERT(got >= g);
  } else if (t >= lv) {
    mpt_mul(&U, &T, 0, t, V, 0, lv, MP_MUL_CONSUME_A);
  } else {
    mpt_mul(&U, V, 0, lv, &T, 0, t, MP_MUL_CONSUME_B);
  }
  mpt_clear(&T);

  if (d > 0) mpt_copy(&U, 0, &U, d, t - d);
  mpt_resize(&U, t - d, MP_PLACE_ANY);

  mpf_output_recurse(s, &U, tab, K, k - 1, lo, hi - m);
  mpt_clear(&U);
}

void mpf_output_recurse(mp_conv_stream *s, mp_table *A, conv_pow *tab,
                        int64_t K, int64_t k, int64_t lo, int64_t hi) {
  if (hi - lo == 1) {
    // The top digit of 0.A is floor(A * base), taken from two limbs.
    VX_ASSERT(A->len >= 2);
    const mp_limb base = s->b;
    mp_limb a1, a0;
    conv_top2(A, &a1, &a0);
    mp_limb t0 = (mp_limb)(((unsigned __int128)a0 * base) >> 64);
    mp_limb t1 = (mp_limb)((((unsigned __int128)a1 * base) + t0) >> 64);
    VX_ASSERT(t1 < base);
    VX_ASSERT(s->left > 0);
    s->left--;
    mpt_stream_put_rev(&s->st, t1);
    return;
  }
  VX_ASSERT(k >= 0 && k < K);
  const int64_t m = tab[k].digits;
  VX_ASSERT(m >= 1 && m < hi - lo);

  // The two halves of the top split only read A: with threads and the
  // result in RAM, the lower half runs beside the upper one.
  if (k == K - 1 && hi - lo >= CONV_PARALLEL_DIGITS &&
      fft_get_nb_threads() > 1 && mp_cfg.disk_size == 0) {
    conv_halves_parallel(s, A, tab, K, k, lo, hi, m);
    return;
  }
  mpf_output_recurse(s, A, tab, K, k - 1, hi - m, hi);
  conv_lower(s, A, tab, K, k, lo, hi, m, k == K - 1);
}

struct conv_lower_job {
  const mp_conv_stream *parent;
  mp_table *A;
  conv_pow *tab;
  int64_t K, k, lo, hi, m;
  mp_table out;   // the lower digits, in RAM
  // The multiplication threads of both halves: half of them each while both
  // run, all of them for the half still running once the other is done.
  std::atomic<int> *threads;
  int all_threads;
};

static void conv_lower_run(void *arg) {
  conv_lower_job *j = (conv_lower_job *)arg;
  mp_conv_stream cs;
  cs.b = j->parent->b;
  cs.beta = j->parent->beta;
  cs.o = j->parent->o;
  cs.z = j->parent->z;
  cs.left = j->hi - j->m - j->lo;
  mpt_stream_open_write_rev(&cs.st, &j->out);
  fft_set_thread_nb_threads(j->threads);
  conv_lower(&cs, j->A, j->tab, j->K, j->k, j->lo, j->hi, j->m, false);
  fft_set_thread_nb_threads(nullptr);
  j->threads->store(j->all_threads);
  mpt_stream_close_write_rev(&cs.st);
  VX_ASSERT(cs.left == 0);
}

// The lower half goes to a pool job writing a table of its own while this
// thread streams the upper digits; its digits then follow them.
static void conv_halves_parallel(mp_conv_stream *s, mp_table *A,
                                 conv_pow *tab, int64_t K, int64_t k,
                                 int64_t lo, int64_t hi, int64_t m) {
  conv_lower_job job;
  job.parent = s;
  job.A = A;
  job.tab = tab;
  job.K = K;
  job.k = k;
  job.lo = lo;
  job.hi = hi;
  job.m = m;
  mpt_init(&job.out);
  mpt_new_ram(&job.out, hi - m - lo);
  // Each half's products get half the threads: two halves each with all of
  // them put one thread more than there are cores at work (10M digits on two
  // threads: the conversion 0.254 -> 0.231 s, median of six).  The halves
  // take 0.12 to 0.24 s each on a shared host, the same work either way:
  // the half still running then gets the threads of the other.
  const int saved = fft_get_nb_threads();
  std::atomic<int> threads{saved / 2 > 1 ? saved / 2 : 1};
  job.threads = &threads;
  job.all_threads = saved;
  ThreadJob *tj = thread_job_submit(conv_lower_run, &job);
  // Small tables come and go by the million in both halves.
  mp_account_batch_begin();
  fft_set_thread_nb_threads(&threads);
  mpf_output_recurse(s, A, tab, K, k - 1, hi - m, hi);
  fft_set_thread_nb_threads(nullptr);
  threads.store(saved);
  mp_account_batch_end();
  thread_job_free(tj);
  const mp_limb *d = job.out.limbs;
  for (int64_t i = job.out.len - 1; i >= 0; i--)
    mpt_stream_put_rev(&s->st, d[i]);
  s->left -= job.out.len;
  mpt_clear(&job.out);
}

void mpf_base_conv_output(mp_float *r, mp_float *x, mp_limb b) {
  VX_ASSERT(r != x);
  VX_ASSERT(b >= 2);
  if (x->len == 0) {
    mpf_clear(r);
    mpf_init(r);
    return;
  }
  const int64_t L = x->len;
  // Precision of t0.  A one-limb number at or above b * B^(expn-1) would
  // keep no fraction bits after its first division by b, and its digits
  // and even its exponent would come out wrong; two limbs are enough.
  const int64_t prec = L < 2 ? 2 : L;
  const int z = __builtin_ctzll(b);
  const mp_limb o = b >> z;
  const double beta = std::log((double)b) / std::log(2.0);
  const int64_t E = (int64_t)std::ceil(64.0 * (double)x->expn / beta);

  // The digits are those of |x|; the sign is put back at the end.  The
  // record copy shares x's limbs and is only read.
  mp_float xa;
  mpf_copy_record(&xa, x);
  xa.negative = 0;

  // t0 = |x| / b^E, a fraction.
  mp_float t0_rec, bf, pw;
  mp_float *t0 = &t0_rec;
  mpf_init(t0);
  mpf_init(&bf);
  mpf_init(&pw);
  mpf_set_ui(&bf, b);
  if (E == 0) {
    mpf_set(t0, &xa);
  } else if (E < 0) {
    mpf_pow_ui(&pw, &bf, (uint64_t)-E, prec);
    mpf_mul_mod(t0, &xa, &pw, prec, 0);
  } else if (E == 2) {
    mpf_div(t0, &xa, &bf, prec);
    mpf_div(t0, t0, &bf, prec);
  } else {
    mpf_pow_ui(&pw, &bf, (uint64_t)E, prec);
    mpf_div(t0, &xa, &pw, prec);
  }
  mpf_clear(&pw);
  mpf_clear(&bf);
  VX_ASSERT(t0->expn <= 0);
  VX_ASSERT(t0->len > 0);
  // The mantissa must be exactly the fraction: leading zero limbs in place of
  // a negative exponent.
  if (t0->expn < 0) {
    int64_t pad = -t0->expn, n0 = t0->len;
    mpt_resize(t0, n0 + pad, MP_PLACE_ANY);
    mpt_zero(t0, n0, pad);
    t0->expn = 0;
  }
  // A digit is read from two limbs; a one-limb fraction gets a zero limb
  // below it.
  if (t0->len < 2) {
    int64_t n0 = t0->len;
    mpt_resize(t0, 2, MP_PLACE_ANY);
    mpt_copy(t0, 2 - n0, t0, 0, n0);
    mpt_zero(t0, 0, 2 - n0);
  }

  const int64_t N = (int64_t)std::ceil(64.0 * (double)L / beta);
  mpt_resize(r, N, MP_PLACE_ANY);
  int64_t K = 0;
  conv_pow *tab = mpf_base_pows(&K, N, o);

  mp_conv_stream cs;
  cs.b = b;
  cs.beta = beta;
  cs.o = o;
  cs.z = z;
  cs.left = N;
  mpt_stream_open_write_rev(&cs.st, r);
  mpf_output_recurse(&cs, t0, tab, K, K - 1, 0, N);
  mpt_stream_close_write_rev(&cs.st);
  VX_ASSERT(cs.left == 0);

  mpf_base_pows_free(tab, K);
  mpf_clear(t0);
  r->negative = x->negative;
  r->expn = E;
  mpf_normalize(r);
}
