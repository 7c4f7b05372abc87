#pragma once

#include <cstdio>

// A broken property stops the run at once with a line saying which one, so
// libFuzzer keeps the input as a crash reproducer. Unlike assert, it stays on
// whatever the build flags.
#define CHECK(condition, message)                                                                  \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, message);           \
      __builtin_trap();                                                                            \
    }                                                                                              \
  } while (0)
