#include "ScanLeaf.h"

namespace {
volatile int* volatile g_fatalTarget = nullptr;
}

__attribute__((noinline)) void LeafFault(volatile int* target) {
    *target = 42;
}

[[noreturn]] __attribute__((noinline)) void Fatal(int value) {
    *g_fatalTarget = value;
    __builtin_trap();
}

__attribute__((noinline)) void CallFatalLast(int value) {
    Fatal(value + 1);
}

// Follows CallFatalLast in the code, so that a look-up at its return address would name it.
__attribute__((noinline)) int AfterCallFatalLast(int value) {
    return value * 3;
}
