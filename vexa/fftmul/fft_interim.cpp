// Transform-product entry points computed exactly with the limb primitives.
//
// This is a stand-in with the full contract of the transform front end
// (plain, cyclic and negacyclic products, consumable operands, operands on
// disk, the result handed to the table layer, the checksum of plain and cyclic
// products) but without any transform: each product is one mp_mul into a
// scratch area, folded when a wrapped product is asked for.  It has no
// methods to choose between and no plans, so its memory estimate is its own
// measure and the statistics line only counts products.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "fftmul/fftmul.h"

#define VX_UNIT "fftmul"

static std::atomic<int64_t> interim_mul_count{0};

// Checksums are taken modulo 2^64 - 1, which divides B^m - 1, so they hold
// for plain and cyclic products alike.
constexpr mp_limb CHKSUM_MODULUS = ~(mp_limb)0;

static mp_limb chksum_mulmod(mp_limb x, mp_limb y) {
  return (mp_limb)(((unsigned __int128)x * y) % CHKSUM_MODULUS);
}

// Releases an operand the caller allowed us to consume.  Forcing RAM drops a
// disk file instead of keeping its reserved space.
static void release_operand(mp_table *t) { mpt_resize(t, 0, 1); }

// p[0..np) = x * y for operands in RAM, the longer one first for mp_mul.
static void plain_product(mp_limb *p, const mp_limb *x, int64_t nx,
                          const mp_limb *y, int64_t ny) {
  if (nx <= 0 || ny <= 0) {
    if (nx + ny > 0) memset(p, 0, 8 * (nx + ny));
    return;
  }
  if (nx >= ny)
    mp_mul(p, x, nx, y, ny);
  else
    mp_mul(p, y, ny, x, nx);
}

// r[0..m) = p mod (B^m - 1).  The all-ones value may stand for 0.
static void fold_cyclic(mp_limb *r, const mp_limb *p, int64_t np, int64_t m) {
  int64_t first = np < m ? np : m;
  memcpy(r, p, 8 * first);
  if (first < m) memset(r + first, 0, 8 * (m - first));
  mp_limb hi = 0;   // multiples of B^m, each worth 1 modulo B^m - 1
  for (int64_t pos = m; pos < np; pos += m) {
    int64_t l = np - pos < m ? np - pos : m;
    mp_limb c = mp_add(r, r, p + pos, l, 0);
    hi += mp_add_ui(r + l, c, m - l);
  }
  // r + hi < 2·B^m, so a second end-around carry cannot occur.
  if (mp_add_ui(r, hi, m)) mp_add_ui(r, 1, m);
}

// r[0..m] = p mod (B^m + 1), value in [0, B^m]: the chunks of m limbs enter
// with alternating signs since B^m = -1.
static void fold_negacyclic(mp_limb *r, const mp_limb *p, int64_t np,
                            int64_t m) {
  int64_t first = np < m ? np : m;
  memcpy(r, p, 8 * first);
  if (first < m) memset(r + first, 0, 8 * (m - first));
  r[m] = 0;
  int64_t hi = 0;   // signed count of B^m, each worth -1
  int sign = -1;
  for (int64_t pos = m; pos < np; pos += m, sign = -sign) {
    int64_t l = np - pos < m ? np - pos : m;
    if (sign > 0) {
      mp_limb c = mp_add(r, r, p + pos, l, 0);
      hi += (int64_t)mp_add_ui(r + l, c, m - l);
    } else {
      mp_limb c = mp_sub(r, r, p + pos, l, 0);
      hi -= (int64_t)mp_sub_ui(r + l, c, m - l);
    }
  }
  // value = r + hi·B^m = r - hi (mod B^m + 1)
  if (hi > 0) {
    if (mp_sub_ui(r, (mp_limb)hi, m)) {
      // r wrapped to r - hi + B^m; adding B^m + 1 is adding 1 to it.
      if (mp_add_ui(r, 1, m)) r[m] = 1;   // exactly B^m
    }
  } else if (hi < 0) {
    if (mp_add_ui(r, (mp_limb)(-hi), m)) {
      // r wrapped to r - hi - B^m; the true value is that minus 1.
      if (mp_sub_ui(r, 1, m)) {
        memset(r, 0, 8 * m);
        r[m] = 1;
      }
    }
  }
}

// A RAM copy of a disk operand range, or the operand itself when in RAM.
struct interim_operand {
  mp_table copy;
  mp_table *tab;
  int64_t index;
  bool copied;
};

static void operand_load(interim_operand *o, mp_table *t, int64_t i,
                         int64_t n) {
  o->copied = mpt_on_disk(t);
  if (o->copied) {
    mpt_init(&o->copy);
    mpt_new_ram(&o->copy, n);
    if (n > 0) mpt_copy(&o->copy, 0, t, i, n);
    o->tab = &o->copy;
    o->index = 0;
  } else {
    o->tab = t;
    o->index = i;
  }
}

static void operand_done(interim_operand *o) {
  if (o->copied) mpt_clear(&o->copy);
}

int64_t fft_mul_tab(mp_table *r, int64_t nr, mp_table *a, int64_t a_index,
                    int64_t na, mp_table *b, int64_t b_index, int64_t nb,
                    unsigned flags, int neg, int mod) {
  VX_ASSERT(r != a && r != b);
  // The consumable operand goes first so that it is released early.
  if (flags == MP_MUL_CONSUME_B) {
    mp_table *t = a;
    a = b;
    b = t;
    int64_t ti = a_index;
    a_index = b_index;
    b_index = ti;
    int64_t tn = na;
    na = nb;
    nb = tn;
    flags = MP_MUL_CONSUME_A;
  }
  bool square = a == b && a_index == b_index && na == nb;
  int64_t m = nr;   // the interim takes the wanted wrap length as it is
  if (mod) {
    VX_ASSERT(m >= 1);
    if (na > 2 * m || nb > 2 * m) {
      fprintf(stderr, "ERROR: na=%ld nb=%ld nr1=%ld\n", (long)na, (long)nb,
              (long)m);
      abort();
    }
  }

  // Disk operands are read into RAM; a consumable disk operand is dropped
  // once every copy that needs its file has been made.
  interim_operand oa, ob;
  operand_load(&oa, a, a_index, na);
  if (square) {
    ob.tab = oa.tab;
    ob.index = oa.index;
    ob.copied = false;
  } else {
    operand_load(&ob, b, b_index, nb);
  }
  if (oa.copied && (flags & MP_MUL_CONSUME_A)) release_operand(a);
  if (ob.copied && (flags & MP_MUL_CONSUME_B)) release_operand(b);

  const mp_limb *xa = oa.tab->limbs + oa.index;
  const mp_limb *xb = ob.tab->limbs + ob.index;
  bool check = !(mod && neg);
  mp_limb ca = 0, cb = 0;
  if (check) {
    ca = na > 0 ? mp_mod1(xa, na, CHKSUM_MODULUS, 0) : 0;
    cb = square ? ca : nb > 0 ? mp_mod1(xb, nb, CHKSUM_MODULUS, 0) : 0;
  }

  int64_t np = na + nb;
  int64_t rlen = mod ? (neg ? m + 1 : m) : nr;
  // Releasing r's old contents first spares copying them into the new size.
  mpt_resize(r, 0, 1);
  mpt_resize(r, rlen, 1);
  if (!mod && nr == np) {
    plain_product(r->limbs, xa, na, xb, nb);
  } else {
    mp_limb *p = (mp_limb *)mp_malloc(8 * (np > 0 ? np : 1), MP_TAG_FFT);
    VX_ASSERT(p != nullptr);
    plain_product(p, xa, na, xb, nb);
    if (!mod) {
      // A plain product asked for in nr limbs: the low limbs, zero above.
      int64_t l = np < nr ? np : nr;
      memcpy(r->limbs, p, 8 * l);
      if (l < nr) memset(r->limbs + l, 0, 8 * (nr - l));
    } else if (neg) {
      fold_negacyclic(r->limbs, p, np, m);
    } else {
      fold_cyclic(r->limbs, p, np, m);
    }
    mp_free(p, MP_TAG_FFT);
  }
  interim_mul_count.fetch_add(1, std::memory_order_relaxed);

  if (oa.copied)
    operand_done(&oa);
  else if (flags & MP_MUL_CONSUME_A)
    release_operand(a);
  if (ob.copied)
    operand_done(&ob);
  else if ((flags & MP_MUL_CONSUME_B) && !(square && (flags & MP_MUL_CONSUME_A)))
    release_operand(b);

  if (check) {
    mp_limb cr = rlen > 0 ? mp_mod1(r->limbs, rlen, CHKSUM_MODULUS, 0) : 0;
    if (cr != chksum_mulmod(ca, cb)) {
      printf("Invalid chksum na=%ld nb=%ld nr=%ld mod=%d neg=%d\n", (long)na,
             (long)nb, (long)(mod ? m : nr), mod, neg);
      fflush(stdout);
      abort();
    }
  }
  if (!(flags & MP_MUL_IN_RAM)) mpt_spill(r);
  return mod ? m : nr;
}

// The interim's own measure, in bytes: the result table, plus the scratch
// product of na + nb limbs when the result is wrapped or shorter than the
// product, plus the Karatsuba scratch of mp_mul (bounded by six limbs per limb
// of the shorter operand).  The method is ignored: there is only one.  A
// consumable a counts as available memory, as the callers expect.
int64_t fft_mul_mem_estimate(int64_t nr, const mp_table *a, int64_t a_index,
                             int64_t na, const mp_table *b, int64_t b_index,
                             int64_t nb, unsigned flags, int method, int mod) {
  (void)a;
  (void)a_index;
  (void)b;
  (void)b_index;
  (void)method;
  int64_t np = na + nb;
  int64_t shorter = na < nb ? na : nb;
  int64_t bytes = 8 * (mod ? nr + 1 : nr) + 8 * 6 * shorter;
  if (mod || nr != np) bytes += 8 * np;
  if (flags & MP_MUL_CONSUME_A) bytes -= 8 * na;
  return bytes > 0 ? bytes : 0;
}

// The interim builds no transform plans, so there is no cache to release.
void fft_plan_cache_clear() {}

void fft_print_stats() {
  printf("FFT mul count=%ld, lost limbs=%0.1f%%, init_count=%ld, "
         "remaining init=%0.1f%%\n",
         (long)interim_mul_count.load(), 0.0, 0L, 0.0);
}
