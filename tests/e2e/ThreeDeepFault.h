#pragma once

// The fault the damage hosts end in: a write through a null pointer three calls deep
// (CrashThreeDeep -> CallerOfFault -> FaultThroughNull), each a frame of its own, so that a
// report can be checked to name the crashing function and its caller.

namespace {

volatile int* volatile g_null = nullptr;

__attribute__((noinline)) void FaultThroughNull() {
    *g_null = 1;
}
__attribute__((noinline)) void CallerOfFault() {
    FaultThroughNull();
    __asm__ volatile("");  // keeps the call from becoming a jump
}
__attribute__((noinline)) void CrashThreeDeep() {
    CallerOfFault();
    __asm__ volatile("");
}

}  // namespace
