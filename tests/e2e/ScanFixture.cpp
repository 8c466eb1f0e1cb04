/*
 * Runs the host's callback beneath four nested calls; each function still has work to do after its
 * call, so none can become a tail jump and vanish from the stack.
 */
#define ZKE_BUILDING_SCAN_FIXTURE
#include "ScanFixture.h"

namespace {
volatile int g_work = 0;

__attribute__((noinline)) int Inner3(ScanCallback callback, int value) {
    callback(value);
    return g_work + 3;
}
__attribute__((noinline)) int Inner2(ScanCallback callback, int value) {
    volatile int spill[4] = {value, value, value, value};
    return Inner3(callback, spill[1]) + 2;
}
__attribute__((noinline)) int Inner1(ScanCallback callback, int value) {
    return Inner2(callback, value + 1) + 1;
}
}  // namespace

int __cdecl RunCallback(ScanCallback callback, int value) {
    return Inner1(callback, value) + g_work;
}
