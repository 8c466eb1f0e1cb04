#pragma once

#include <cstdio>
#include <cstdlib>

// The line of the check that failed goes to the fuzzer's output with the input that failed it.
inline void Check(bool condition, int line = __builtin_LINE()) {
    if (condition) return;
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
}
