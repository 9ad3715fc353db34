#include "facset/facset.h"

int64_t facset_mem_limit = INT64_MAX;
int64_t facset_pack_limit = INT64_MAX;
