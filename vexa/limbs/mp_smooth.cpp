// The 7-smooth distance table shared by the FFT and NTT length choices.
#include <cstring>

#include "limbs/limbs_internal.h"

uint8_t k_table[K_TABLE_SIZE];

void init_k_table(uint8_t *table, int size) {
  memset(table, 1, size);
  for (int64_t p2 = 1; p2 < size; p2 *= 2)
    for (int64_t p3 = p2; p3 < size; p3 *= 3)
      for (int64_t p5 = p3; p5 < size; p5 *= 5)
        for (int64_t p7 = p5; p7 < size; p7 *= 7) table[p7] = 0;
  int i = 0;
  while (i < size) {
    if (table[i] == 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < size && table[j] != 0) j++;
    int l = j - i;
    VX_ASSERT(l <= 255);
    for (int k = i; k < j; k++) table[k] = (uint8_t)(j - k);
    i = j;
  }
}

// Filled before main: the transform units read it from their first product on.
[[maybe_unused]] static const bool k_table_ready = (init_k_table(k_table, K_TABLE_SIZE), true);
