// The avx512 kernel set: 4 complex point(s) per vector.  Compiled with the
// instruction-set flags of its name (vexa/CMakeLists.txt).
#define FFT_KERNEL_WIDTH 4
#define FFT_KERNEL_SET fft_kernels_avx512
#define FFT_KERNEL_NAME "avx512"
#include "fftmul/fft_kernel_impl.h"
