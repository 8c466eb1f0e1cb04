#include "handler/ReserveStackWin.h"

#include <windows.h>

namespace {

// Generous: the report's deepest path (IMAGEHLP's stack walk and symbol look-up under a
// frame that holds a 2048-character decoder line and two line buffers) needs tens of KiB.
constexpr size_t kReserveSize = 256 * 1024;
alignas(16) unsigned char g_reserve[kReserveSize];

// What the switch reads through one register, since every other one is in use around a call.
struct SwitchFrame {
    void* stackTop;
    void (*fn)(void*);
    void* argument;
};

constexpr DWORD kEndOfChain = 0xFFFFFFFF;

// The thread information block, through its self pointer at fs:[0x18].
NT_TIB* CurrentTib() {
    NT_TIB* tib;
    __asm__("movl %%fs:0x18, %0" : "=r"(tib));
    return tib;
}

}  // namespace

void CurrentStackBounds(void** limit, void** base) {
    const NT_TIB* tib = CurrentTib();
    *limit = tib->StackLimit;
    *base = tib->StackBase;
}

void RunOnReserveStack(void (*fn)(void*), void* argument) {
    NT_TIB* tib = CurrentTib();
    void* const savedBase = tib->StackBase;
    void* const savedLimit = tib->StackLimit;
    _EXCEPTION_REGISTRATION_RECORD* const savedChain = tib->ExceptionList;

    SwitchFrame frame{g_reserve + kReserveSize, fn, argument};
    tib->StackBase = g_reserve + kReserveSize;
    tib->StackLimit = g_reserve;
    tib->ExceptionList = reinterpret_cast<_EXCEPTION_REGISTRATION_RECORD*>(kEndOfChain);

    // esi keeps the old stack pointer across the call (callee-saved in cdecl); the 12 bytes
    // and the pushed argument keep the callee's stack 16-byte aligned.
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "movl 0(%0), %%esp\n\t"
        "subl $12, %%esp\n\t"
        "pushl 8(%0)\n\t"
        "call *4(%0)\n\t"
        "movl %%esi, %%esp\n\t"
        :
        : "b"(&frame)
        : "eax", "ecx", "edx", "esi", "memory", "cc");

    tib->ExceptionList = savedChain;
    tib->StackLimit = savedLimit;
    tib->StackBase = savedBase;
}
