// Digests of file contents, so that a checkpoint can tell whether the files
// it names still hold what was saved: the number N formed by the bytes
// (little-endian, the last limb zero-padded) modulo two primes, beside the
// byte count.  Modulo 2^61 - 1 any change confined to 61 consecutive bits
// shows (it changes N by d 2^k with 0 < |d| < 2^61); modulo 2^64 - 59, where
// the weight of a limb has a huge order, limbs moved to another place show
// too (modulo 2^61 - 1 limb i and limb i + 61 weigh the same).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tables/tables_internal.h"

constexpr mp_limb DIGEST_Q = ~mp_limb(0) - 58;   // 2^64 - 59, prime
constexpr int64_t DIGEST_BLOCK = 512;            // limbs reduced at a time

static mp_limb mul_mod(mp_limb a, mp_limb b, mp_limb m) {
  return (mp_limb)((unsigned __int128)a * b % m);
}

static mp_limb add_mod(mp_limb a, mp_limb b, mp_limb m) {
  mp_limb s = a + b;
  if (s < a || s >= m) s -= m;
  return s;
}

void mp_digest_init(mp_digest *d) {
  memset(d, 0, sizeof *d);
  d->w61 = 1;
  d->wq = 1;
}

// Adds n whole limbs at the current weight and moves the weight past them.
static void add_limbs(mp_digest *d, const mp_limb *a, int64_t n) {
  d->r61 = add_mod(d->r61, mul_mod(mp_mod1(a, n, MP_P61, 0), d->w61, MP_P61), MP_P61);
  d->rq = add_mod(d->rq, mul_mod(mp_mod1(a, n, DIGEST_Q, 0), d->wq, DIGEST_Q), DIGEST_Q);
  // B = 8 modulo 2^61 - 1, B = 59 modulo 2^64 - 59.
  d->w61 = mul_mod(d->w61, pow_mod(8, (uint64_t)n, MP_P61), MP_P61);
  d->wq = mul_mod(d->wq, pow_mod(59, (uint64_t)n, DIGEST_Q), DIGEST_Q);
}

void mp_digest_add(mp_digest *d, const void *p, int64_t n) {
  const uint8_t *s = (const uint8_t *)p;
  d->bytes += n;
  if (d->npend > 0) {
    int64_t k = 8 - d->npend < n ? 8 - d->npend : n;
    memcpy(d->pend + d->npend, s, (size_t)k);
    d->npend += (int)k;
    s += k;
    n -= k;
    if (d->npend < 8) return;
    mp_limb w;
    memcpy(&w, d->pend, 8);
    add_limbs(d, &w, 1);
    d->npend = 0;
  }
  mp_limb block[DIGEST_BLOCK];
  while (n >= 8) {
    int64_t m = n / 8 < DIGEST_BLOCK ? n / 8 : DIGEST_BLOCK;
    memcpy(block, s, (size_t)(8 * m));
    add_limbs(d, block, m);
    s += 8 * m;
    n -= 8 * m;
  }
  if (n > 0) memcpy(d->pend, s, (size_t)n);   // s may be null when n is 0
  d->npend = (int)n;
}

void mp_digest_text(const mp_digest *d, char text[MP_DIGEST_TEXT]) {
  mp_digest t = *d;
  if (t.npend > 0) {
    mp_limb w = 0;
    memcpy(&w, t.pend, (size_t)t.npend);
    add_limbs(&t, &w, 1);
  }
  snprintf(text, MP_DIGEST_TEXT, "%016llx%016llx", (unsigned long long)t.r61,
           (unsigned long long)t.rq);
}

int mp_digest_add_file(mp_digest *d, int fd, int64_t offset, int64_t n) {
  int64_t chunk = mp_cfg.io_buf_size > 0 ? mp_cfg.io_buf_size : 1 << 20;
  if (chunk > n) chunk = n;
  if (chunk <= 0) return 0;
  uint8_t *buf = (uint8_t *)mp_malloc(chunk, MP_TAG_IO_BUF);
  int rc = 0;
  while (n > 0) {
    int64_t k = n < chunk ? n : chunk;
    int64_t got = mp_pread_all(fd, buf, k, offset);
    if (got != k) {
      if (got >= 0) errno = 0;
      rc = -1;
      break;
    }
    mp_disk_read.fetch_add((uint64_t)k);
    mp_digest_add(d, buf, k);
    offset += k;
    n -= k;
  }
  int err = errno;
  mp_free(buf, MP_TAG_IO_BUF);
  errno = err;
  return rc;
}
