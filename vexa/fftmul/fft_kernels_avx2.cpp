// The avx2 kernel set: 2 complex point(s) per vector.  Compiled with the
// instruction-set flags of its name (vexa/CMakeLists.txt).
#define FFT_KERNEL_WIDTH 2
#define FFT_KERNEL_SET fft_kernels_avx2
#define FFT_KERNEL_NAME "avx2"
#include "fftmul/fft_kernel_impl.h"
