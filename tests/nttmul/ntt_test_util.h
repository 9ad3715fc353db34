// Shared set-up of the NTT tests: the default primes built once, the kernel
// sets this processor runs, and a guard that selects one for a scope.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "nttmul/ntt_internal.h"

class NttEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ntt_global_init(); }
};
inline ::testing::Environment *const ntt_test_env =
    ::testing::AddGlobalTestEnvironment(new NttEnvironment);

inline std::vector<ntt_kernel_set> ntt_test_kernel_sets() {
  std::vector<ntt_kernel_set> v;
  for (int s = 0; s < NTT_KERNELS_COUNT; s++)
    if (ntt_kernels_available((ntt_kernel_set)s)) v.push_back((ntt_kernel_set)s);
  return v;
}

struct KernelScope {
  ntt_kernel_set saved;
  explicit KernelScope(ntt_kernel_set s) : saved(ntt_get_kernels()) { ntt_set_kernels(s); }
  ~KernelScope() { ntt_set_kernels(saved); }
};

// Sanitizer builds skip the largest operands (they would take minutes).
#if defined(__SANITIZE_ADDRESS__)
#define NTT_TEST_LARGE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NTT_TEST_LARGE 0
#endif
#endif
#ifndef NTT_TEST_LARGE
#define NTT_TEST_LARGE 1
#endif

// A cyclic residue may come out as B^m - 1 for 0.
inline std::vector<uint64_t> canonical_bm1(std::vector<uint64_t> v) {
  for (uint64_t x : v)
    if (x != ~0ULL) return v;
  return std::vector<uint64_t>(v.size(), 0);
}
