# VEXA_TESTS: ON builds the tests and requires their libraries (GoogleTest,
# and GMP and MPFR as reference implementations); OFF leaves them out; AUTO
# (the default) builds them when all three are found, so that a plain build
# works on a machine that has only a compiler and CMake.  The outcome is
# VEXA_BUILD_TESTS.
set(VEXA_TESTS AUTO CACHE STRING "Build the tests: ON, OFF or AUTO (ON when GTest, GMP and MPFR are found)")
set_property(CACHE VEXA_TESTS PROPERTY STRINGS AUTO ON OFF)

set(VEXA_BUILD_TESTS OFF)
string(TOUPPER "${VEXA_TESTS}" vexa_tests_mode)
if(WIN32)
  # The Windows cross-build has the two console tools and none of the tests.
  if(vexa_tests_mode STREQUAL "AUTO" OR NOT VEXA_TESTS)
    return()
  endif()
  message(FATAL_ERROR "VEXA_TESTS=ON: the tests do not build for Windows")
endif()
if(NOT vexa_tests_mode STREQUAL "AUTO" AND NOT VEXA_TESTS)
  message(STATUS "Tests: off (VEXA_TESTS=${VEXA_TESTS})")
  return()
endif()

find_package(GTest QUIET)
find_library(GMP_LIB gmp)
find_library(MPFR_LIB mpfr)
find_path(GMP_INCLUDE gmp.h)
find_path(MPFR_INCLUDE mpfr.h)
set(vexa_tests_missing)
if(NOT GTest_FOUND)
  list(APPEND vexa_tests_missing "GoogleTest (Debian: libgtest-dev)")
endif()
if(NOT GMP_LIB OR NOT GMP_INCLUDE)
  list(APPEND vexa_tests_missing "GMP (Debian: libgmp-dev)")
endif()
if(NOT MPFR_LIB OR NOT MPFR_INCLUDE)
  list(APPEND vexa_tests_missing "MPFR (Debian: libmpfr-dev)")
endif()
list(JOIN vexa_tests_missing ", " vexa_tests_missing_text)

if(vexa_tests_mode STREQUAL "AUTO")
  if(vexa_tests_missing)
    message(STATUS "Tests: off, not found: ${vexa_tests_missing_text}; "
                   "install them and configure again, or scripts/test.sh does both")
  else()
    message(STATUS "Tests: on (GTest, GMP and MPFR found; -DVEXA_TESTS=OFF leaves them out)")
    set(VEXA_BUILD_TESTS ON)
  endif()
elseif(vexa_tests_missing)
  message(FATAL_ERROR "VEXA_TESTS=ON, but the tests need libraries that were not found: "
                      "${vexa_tests_missing_text}.  Install them (scripts/test.sh does) "
                      "or configure with -DVEXA_TESTS=OFF.")
else()
  message(STATUS "Tests: on (VEXA_TESTS=${VEXA_TESTS})")
  set(VEXA_BUILD_TESTS ON)
endif()
