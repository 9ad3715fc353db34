// Text form of a floating-point number: converted numbers in base 10 (19
// digits a limb), binary ones in base 16 (16 digits a limb).
#include <array>
#include <cstring>

#include "numbers/numbers_internal.h"

constexpr mp_limb PRINT_TEN19 = 10000000000000000000ULL;

// Writes the limb as its fixed-width text ("%019lu" or "%016lx") into buf;
// returns the number of characters.
static int print_format_limb(char *buf, mp_limb v, int base) {
  if (base == 16) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 15; i >= 0; i--, v >>= 4) buf[i] = hex[v & 15];
    return 16;
  }
  if (v >= PRINT_TEN19)   // not a base-10^19 digit: widen like printf does
    return snprintf(buf, 24, "%019lu", (unsigned long)v);
  // Two independent halves of 9 and 10 digits, two digits a step: the
  // divisions by constants chain within a half only.
  static constexpr auto pairs = [] {
    std::array<char, 200> t{};
    for (int k = 0; k < 100; k++) {
      t[2 * k] = char('0' + k / 10);
      t[2 * k + 1] = char('0' + k % 10);
    }
    return t;
  }();
  uint64_t hi = v / 10000000000ULL, lo = v % 10000000000ULL;
  for (int i = 17; i >= 11; i -= 2, lo /= 100) memcpy(buf + i, &pairs[2 * (lo % 100)], 2);
  for (int i = 7; i >= 1; i -= 2, hi /= 100) memcpy(buf + i, &pairs[2 * (hi % 100)], 2);
  buf[9] = char('0' + lo / 10);
  buf[10] = char('0' + lo % 10);
  buf[0] = char('0' + hi);
  return 19;
}

void mpf_print(FILE *f, mp_float *x, int base, int64_t n) {
  if (base != 10 && base != 16) VX_FATAL("invalid base %d\n", base);
  if (x->len == 0) {
    fputs("0", f);
    return;
  }
  const int limb_digits = base == 10 ? 19 : 16;
  if (x->negative) fputc('-', f);
  fputs(base == 10 ? "0." : "0x", f);

  // Limbs from the top down; a disk table is read in chunks from the top.
  mp_handle h;
  mp_limb *buf = nullptr;
  int64_t chunk = x->len;
  const bool disk = mpt_on_disk(x);
  if (disk) {
    chunk = mp_cfg.io_chunk < x->len ? mp_cfg.io_chunk : x->len;
    if (chunk < 1) chunk = 1;
    buf = (mp_limb *)mp_malloc_aligned(chunk * 8, MP_TAG_IO_BUF);
    mpt_open(&h, x, MP_ACCESS_READ);
  }
  int64_t left = n;   // digits still allowed when n > 0
  // Limbs are formatted into a block of text written at once: one stream
  // call a limb would cost more than the formatting.
  constexpr size_t BLOCK = 1 << 16;
  char block[BLOCK];
  size_t used = 0;
  bool done = false;
  for (int64_t hi = x->len; hi > 0 && !done; hi -= chunk) {
    const int64_t lo = hi > chunk ? hi - chunk : 0;
    const mp_limb *p = x->limbs + lo;
    if (disk) {
      mpt_read(&h, buf, lo, hi - lo);
      p = buf;
    }
    for (int64_t i = hi - lo - 1; i >= 0; i--) {
      if (used + 32 > BLOCK) {
        fwrite(block, 1, used, f);
        used = 0;
      }
      char *text = block + used;
      int w = print_format_limb(text, p[i], base);
      if (n > 0) {
        if (left < limb_digits) {
          // The last, partial limb.
          used += (size_t)(left < w ? left : w);
          done = true;
          break;
        }
        left -= limb_digits;
      }
      used += (size_t)w;
    }
  }
  fwrite(block, 1, used, f);
  if (disk) {
    mpt_close(&h);
    mp_free(buf, MP_TAG_IO_BUF);
  }
  if (base == 10)
    fprintf(f, "e%+ld", (long)(19 * x->expn));
  else
    fprintf(f, "p%+ld", (long)(64 * x->expn));
}
