/*
 * Writes the argument through a null pointer, so the fault lands inside this DLL.
 */
#define ZKE_BUILDING_FIXTURE
#include "ReportFixture.h"

namespace {
volatile int* volatile g_null = nullptr;
}

__attribute__((noinline)) static int FixtureInner(int value) {
    *g_null = value;
    return value + 1;
}

ZKE_FIXTURE_API int __cdecl FixtureFault(int value) {
    return FixtureInner(value) * 2;
}
