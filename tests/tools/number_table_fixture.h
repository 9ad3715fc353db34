// Writers of number-table files for the tools' tests: a 56-byte header
// (magic, len, size, kind, sign, reserved, exponent), zeros up to offset 4096,
// then size limbs, least significant first; size is len rounded up to a
// multiple of 512 and the limbs above len are garbage, which no reader may
// use.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "oracle.h"

struct NumberTableHeader {
  int64_t len = 0;
  int64_t size = 0;  // 0: len rounded up to a multiple of 512
  int64_t kind = 2;  // floating-point number
  int64_t sign = 0;
  int64_t exponent = 1;
  char magic[8] = {'M', 'P', 'T', 1, 'F', 'I', 'L', 'E'};
};

constexpr int64_t NT_DATA_OFFSET = 4096;
constexpr int64_t NT_SIZE_GRANULE = 512;

inline int64_t nt_round_size(int64_t len) {
  return (len + NT_SIZE_GRANULE - 1) / NT_SIZE_GRANULE * NT_SIZE_GRANULE;
}

inline void nt_put64(unsigned char *p, int64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (unsigned char)((uint64_t)v >> (8 * i));
}

// Writes limbs (least significant first) under header h; h.len = 0 means
// limbs.size().  With truncate_limbs >= 0 only that many limbs are stored
// (a damaged file).  Returns false on an I/O error.
inline bool nt_write(const std::string &path, const Limbs &limbs, NumberTableHeader h = {},
                     int64_t truncate_limbs = -1) {
  if (h.len == 0) h.len = (int64_t)limbs.size();
  if (h.size == 0) h.size = nt_round_size((int64_t)limbs.size());
  std::vector<unsigned char> head(NT_DATA_OFFSET, 0);
  for (int i = 0; i < 8; i++) head[i] = (unsigned char)h.magic[i];
  nt_put64(&head[8], h.len);
  nt_put64(&head[16], h.size);
  nt_put64(&head[24], h.kind);
  nt_put64(&head[32], h.sign);
  nt_put64(&head[40], 0);
  nt_put64(&head[48], h.exponent);
  std::vector<unsigned char> body(8 * h.size);
  for (int64_t i = 0; i < h.size; i++)
    nt_put64(&body[8 * i], i < (int64_t)limbs.size() ? (int64_t)limbs[i]
                                                     : (int64_t)GARBAGE_LIMB);
  if (truncate_limbs >= 0) body.resize(8 * truncate_limbs);
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(head.data(), 1, head.size(), f) == head.size() &&
            fwrite(body.data(), 1, body.size(), f) == body.size();
  return fclose(f) == 0 && ok;
}

// Limbs of 3.14159... with frac_limbs fractional limbs: base-10^19 limbs
// (19 digits each) when base is 10, binary limbs when base is 2; the top limb
// is the integer part 3 and the exponent is 1.  *frac_digits receives the
// fractional digits the file holds (decimal, or lowercase hexadecimal for
// binary limbs), from MPFR.
inline Limbs nt_pi_limbs(int base, int64_t frac_limbs, std::string *frac_digits) {
  int per_limb = base == 10 ? 19 : 16;
  *frac_digits = oracle_pi_frac_digits(base == 10 ? 10 : 16, per_limb * frac_limbs);
  Limbs limbs(frac_limbs + 1);
  limbs[frac_limbs] = 3;
  for (int64_t j = 0; j < frac_limbs; j++) {
    std::string chunk = frac_digits->substr(per_limb * j, per_limb);
    limbs[frac_limbs - 1 - j] = std::strtoull(chunk.c_str(), nullptr, base == 10 ? 10 : 16);
  }
  return limbs;
}

// A deterministic limb pattern (splitmix64 of the index), reduced below
// 10^19 for base-10 files.
inline uint64_t nt_pattern_limb(uint64_t i, bool decimal) {
  uint64_t z = (i + 1) * 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return decimal ? z % 10000000000000000000ULL : z;
}
