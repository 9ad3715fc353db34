// Choice of the kernel set at run time: the widest set the processor runs,
// unless a test or tuning run forces one.
#include <atomic>

#include "fftmul/fft_kernels.h"
#include "fftmul/fftmul.h"

static std::atomic<const fft_kernel_set *> current_set{nullptr};

bool fft_kernels_supported(fft_kernel_kind kind) {
  __builtin_cpu_init();
  switch (kind) {
    case FFT_KERNELS_AUTO:
    case FFT_KERNELS_PORTABLE:
      return true;
    case FFT_KERNELS_AVX2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case FFT_KERNELS_AVX512:
      return __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512vl");
  }
  return false;
}

static const fft_kernel_set *set_of(fft_kernel_kind kind) {
  switch (kind) {
    case FFT_KERNELS_PORTABLE:
      return &fft_kernels_portable;
    case FFT_KERNELS_AVX2:
      return &fft_kernels_avx2;
    case FFT_KERNELS_AVX512:
      return &fft_kernels_avx512;
    case FFT_KERNELS_AUTO:
      break;
  }
  if (fft_kernels_supported(FFT_KERNELS_AVX512)) return &fft_kernels_avx512;
  if (fft_kernels_supported(FFT_KERNELS_AVX2)) return &fft_kernels_avx2;
  return &fft_kernels_portable;
}

bool fft_set_kernels(fft_kernel_kind kind) {
  if (!fft_kernels_supported(kind)) return false;
  current_set.store(set_of(kind));
  // Cached plans carry the kernels they were built with.
  fft_plan_cache_clear();
  return true;
}

const fft_kernel_set *fft_current_kernels() {
  const fft_kernel_set *s = current_set.load();
  if (!s) {
    s = set_of(FFT_KERNELS_AUTO);
    current_set.store(s);
  }
  return s;
}
