/*
 * Limits on factor sets, unlimited until facset_set_disk_limits runs.
 */
#include "facset/facset.h"

int64_t facset_mem_limit = INT64_MAX;
int64_t facset_pack_limit = INT64_MAX;

void facset_set_disk_limits(int64_t mem_budget) {
  // One 512th of the budget.
  facset_mem_limit = mem_budget >> 9;
  facset_pack_limit = mp_io_chunk;
}
