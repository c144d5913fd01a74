#pragma once
// The one assertion of the fuzz targets: says which property broke, then stops the run so
// that libFuzzer keeps the input.
#include <cstdio>

#define FUZZ_CHECK(cond)                                                                        \
  do {                                                                                          \
    if (!(cond)) {                                                                              \
      std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, __LINE__, #cond);   \
      __builtin_trap();                                                                         \
    }                                                                                           \
  } while (0)
