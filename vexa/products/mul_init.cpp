// Start-up of the number library: the run's settings, then the transform
// units.
#include "products/products_internal.h"

void mp_init(const mp_settings *s) {
  mp_settings_install(s);
  fft_init();
  ntt_global_init();
}
