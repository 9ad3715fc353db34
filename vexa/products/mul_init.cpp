// Start-up of the number library: the settings derived from the RAM budget,
// then the transform units.
#include "products/products_internal.h"

void mp_init(int64_t mem) {
  fft_plan_cache_limit = mp_settings_init(mem);
  fft_init();
  ntt_global_init();
}
