#include "handler/ReserveStackWin.h"

#include <windows.h>

#include <cstdint>

#include "handler/HandlerChain.h"

namespace zkexhand {

namespace {

// Generous: the report's deepest path (IMAGEHLP's stack walk and symbol look-up under a
// frame that holds a 2048-character decoder line and two line buffers) needs tens of KiB.
constexpr size_t kReserveSize = 256 * 1024;
alignas(16) unsigned char ReserveStack[kReserveSize];

// What the switch reads through one register, since every other one is in use around a call.
struct SwitchFrame {
    void* stackTop;
    void (*fn)(void*);
    void* argument;
};

// The final record's handler of the thread that installed the handler: the system's own final
// handler, which every thread's chain ends in. Used when the crashed thread's chain is broken.
uint32_t FinalChainHandler = 0;

// Set at installation: whether ldmxcsr may run.
bool HasMxcsr = false;

uint32_t AddressOf(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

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

uint32_t CurrentChainHead() {
    return AddressOf(CurrentTib()->ExceptionList);
}

void RememberFinalHandler() {
    const NT_TIB* tib = CurrentTib();
    ChainRecord final;
    if (WalkHandlerChain(AddressOf(tib->ExceptionList), AddressOf(tib->StackLimit), AddressOf(tib->StackBase),
                         nullptr, &final)) {
        FinalChainHandler = final.handler;
    }
}

void RunOnReserveStack(void (*fn)(void*), void* argument) {
    NT_TIB* tib = CurrentTib();
    void* const savedBase = tib->StackBase;
    void* const savedLimit = tib->StackLimit;
    _EXCEPTION_REGISTRATION_RECORD* const savedChain = tib->ExceptionList;

    // The chain on the reserve ends in a record of its own at the reserve's top, with the
    // crashed thread's final handler: exception-chain validation refuses a chain that does not
    // end in the system's final record, and would then call no handler of ours either.
    ChainRecord final{kEndOfChain, FinalChainHandler};
    ChainRecord threadFinal;
    if (WalkHandlerChain(AddressOf(savedChain), AddressOf(savedLimit), AddressOf(savedBase), nullptr,
                         &threadFinal))
        final.handler = threadFinal.handler;
    auto* const finalRecord =
        reinterpret_cast<ChainRecord*>(ReserveStack + kReserveSize - sizeof(ChainRecord));
    *finalRecord = final;

    // The stack starts 16 bytes below the top, keeping the final record above it and the
    // alignment the switch relies on.
    SwitchFrame frame{ReserveStack + kReserveSize - 16, fn, argument};
    tib->StackBase = ReserveStack + kReserveSize;
    tib->StackLimit = ReserveStack;
    tib->ExceptionList = reinterpret_cast<_EXCEPTION_REGISTRATION_RECORD*>(finalRecord);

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

void LearnFloatingPointUnit() {
    HasMxcsr = IsProcessorFeaturePresent(PF_XMMI_INSTRUCTIONS_AVAILABLE) != FALSE;
}

void ClearFloatingPointState() {
    __asm__ volatile("fninit" : : : "memory");
    if (HasMxcsr) {
        const uint32_t defaultMxcsr = 0x1F80;
        __asm__ volatile("ldmxcsr %0" : : "m"(defaultMxcsr) : "memory");
    }
}

}  // namespace zkexhand
