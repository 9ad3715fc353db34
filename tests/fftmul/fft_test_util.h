// Shared by the FFT tests: running a test once per kernel set, and the
// canonical form of cyclic results.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fftmul/fft_kernels.h"
#include "oracle.h"

// Sizes that would make a sanitizer run crawl are left to the Release run.
#if defined(__SANITIZE_ADDRESS__)
#define FFT_TEST_SANITIZED 1
#else
#define FFT_TEST_SANITIZED 0
#endif

class KernelSetTest : public ::testing::TestWithParam<fft_kernel_kind> {
 protected:
  void SetUp() override {
    if (!fft_kernels_supported(GetParam()))
      GTEST_SKIP() << "kernel set not supported by this processor";
    ASSERT_TRUE(fft_set_kernels(GetParam()));
  }
  void TearDown() override { fft_set_kernels(FFT_KERNELS_AUTO); }
};

inline std::string kernel_set_name(
    const ::testing::TestParamInfo<fft_kernel_kind> &info) {
  switch (info.param) {
    case FFT_KERNELS_PORTABLE: return "Portable";
    case FFT_KERNELS_AVX2: return "Avx2";
    case FFT_KERNELS_AVX512: return "Avx512";
    case FFT_KERNELS_AUTO: break;
  }
  return "Auto";
}

#define INSTANTIATE_FOR_KERNEL_SETS(suite)                                    \
  INSTANTIATE_TEST_SUITE_P(Kernels, suite,                                    \
                           ::testing::Values(FFT_KERNELS_PORTABLE,            \
                                             FFT_KERNELS_AVX2,                \
                                             FFT_KERNELS_AVX512),             \
                           kernel_set_name)
