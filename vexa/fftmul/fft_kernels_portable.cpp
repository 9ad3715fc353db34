// The portable kernel set: 1 complex point(s) per vector.  Compiled with the
// instruction-set flags of its name (vexa/CMakeLists.txt).
#define FFT_KERNEL_WIDTH 1
#define FFT_KERNEL_SET fft_kernels_portable
#define FFT_KERNEL_NAME "portable"
#include "fftmul/fft_kernel_impl.h"
