// A host for crashes that used to cost the report or another program: a floating-point fault
// left pending or unmasked, a stack overflow, forged C++ throw information; and a bystander
// that keeps starting threads beside a crashing host. Built with DWARF symbols, frame pointers
// kept. Each crash happens at least two calls deep, in a function of its own and its caller.
//
//   LossHost <case> <appName>
//   LossHost bystander <eventName>   starts threads until <eventName>-stop is set, then waits
//                                    for <eventName>-quit (at most 120 s); ready: <eventName>-ready
//   LossHost sse-divide <appName>    ends with 20 where the processor has no SSE
#include <windows.h>
#include <xmmintrin.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "HostReporter.h"

namespace {

constexpr int kNoSse = 20;

volatile double g_one = 1.0;
volatile double g_zero = 0.0;

// numerator / 0 with the x87 exceptions of unmasked cleared from the control word (bit 0:
// invalid operation, bit 2: divide by zero); the fault is raised at the next waiting instruction.
__attribute__((noinline)) void UnmaskedX87Division(uint16_t unmasked, double numerator) {
    const uint16_t control = 0x037F & ~unmasked;
    __asm__ volatile("fldcw %0" : : "m"(control));
    volatile double quotient = numerator / g_zero;
    __asm__ volatile("fwait");
    (void)quotient;
}
__attribute__((noinline)) void X87DivideByZero() {
    UnmaskedX87Division(0x0004, g_one);
    __asm__ volatile("");
}
__attribute__((noinline)) void X87InvalidOperation() {
    UnmaskedX87Division(0x0001, g_zero);  // 0 / 0
    __asm__ volatile("");
}
// MXCSR with divide by zero unmasked (bit 9): divss raises at once.
__attribute__((noinline, target("sse"))) void SseDivideByZero() {
    _mm_setcsr(_mm_getcsr() & ~0x0200u);
    volatile float one = 1.0f, zero = 0.0f;
    __m128 quotient = _mm_div_ss(_mm_set_ss(one), _mm_set_ss(zero));
    volatile float kept = _mm_cvtss_f32(quotient);
    (void)kept;
}

// Each call keeps a little of its frame live, so that the recursion is neither a loop nor a
// tail call.
// The end that never comes, through a variable the compiler cannot see through.
volatile unsigned g_depth = 0;
volatile unsigned g_endDepth = 0xFFFFFFFF;
__attribute__((noinline)) unsigned Recurse(unsigned depth) {
    volatile unsigned local = depth;
    g_depth = depth;
    if (depth == g_endDepth) return 0;
    return Recurse(local + 1) + local;
}
__attribute__((noinline)) void StartRecursion() {
    Recurse(0);
    __asm__ volatile("");
}
DWORD WINAPI RecursionThread(void*) {
    StartRecursion();
    return 0;
}
void OverflowOnThread() {
    HANDLE thread = CreateThread(nullptr, 0, RecursionThread, nullptr, 0, nullptr);
    if (thread != nullptr) WaitForSingleObject(thread, 60000);
}

// Throw information that can be read but is garbage: the catchable type array has a count
// of 0x7FFFFFFF and its type descriptor a name of bytes no C++ name holds, terminated; or
// (longName) a name of 64 KiB without a terminator within its first 512 bytes.
alignas(4) uint32_t g_throwInfo[4];
alignas(4) uint32_t g_catchableArray[2];
alignas(4) uint32_t g_catchable[8];
alignas(4) unsigned char g_typeDescriptor[8 + 65536 + 1];
alignas(4) uint32_t g_object[16];
void RaiseForgedThrow(bool longName) {
    g_throwInfo[0] = 0xFFFFFFFF;
    g_throwInfo[1] = 0x7FFFFFFF;
    g_throwInfo[2] = 0x7FFFFFFF;
    g_throwInfo[3] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_catchableArray));
    g_catchableArray[0] = 0x7FFFFFFF;
    g_catchableArray[1] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_catchable));
    for (uint32_t& word : g_catchable) word = 0xFFFFFFFF;
    g_catchable[1] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_typeDescriptor));
    std::memset(g_typeDescriptor, 0xFF, sizeof(g_typeDescriptor));
    if (!longName) {
        const unsigned char garbage[] = {0xFF, 0xFF, 0xFF, 0x7F, 0x14, 0xE6, '@', 0};
        std::memcpy(g_typeDescriptor + 8, garbage, sizeof(garbage));
    } else {
        for (size_t i = 8; i < sizeof(g_typeDescriptor) - 1; ++i)
            g_typeDescriptor[i] = static_cast<unsigned char>(0x80 + i % 0x7F);
        g_typeDescriptor[sizeof(g_typeDescriptor) - 1] = 0;
    }
    for (uint32_t& word : g_object) word = 0xFFFFFFFF;
    const ULONG_PTR parameters[3] = {0x19930520, reinterpret_cast<ULONG_PTR>(g_object),
                                     reinterpret_cast<ULONG_PTR>(g_throwInfo)};
    RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 3, parameters);
}
__attribute__((noinline)) void ForgedThrow() {
    RaiseForgedThrow(false);
}
__attribute__((noinline)) void ForgedThrowLongName() {
    RaiseForgedThrow(true);
}

void (*volatile g_fault)() = nullptr;
__attribute__((noinline)) void CallerOfFault() {
    g_fault();
    __asm__ volatile("");  // keeps the call from becoming a jump
}

// The bystander: threads that start and end at once, from four threads, until told to stop.
// Once stopped, the four threads wait to be told to quit, so that the test finds them.
HANDLE g_stop = nullptr;
HANDLE g_quit = nullptr;
DWORD WINAPI EndAtOnce(void*) {
    return 0;
}
DWORD WINAPI StartThreads(void*) {
    while (WaitForSingleObject(g_stop, 0) == WAIT_TIMEOUT) {
        HANDLE thread =
            CreateThread(nullptr, 64 * 1024, EndAtOnce, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (thread != nullptr) CloseHandle(thread);
    }
    return WaitForSingleObject(g_quit, 120000) == WAIT_OBJECT_0 ? 0 : 6;
}
int Bystander(const std::string& name) {
    g_stop = CreateEventA(nullptr, TRUE, FALSE, (name + "-stop").c_str());
    g_quit = CreateEventA(nullptr, TRUE, FALSE, (name + "-quit").c_str());
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, (name + "-ready").c_str());
    if (g_stop == nullptr || g_quit == nullptr || ready == nullptr) return 5;
    for (int i = 0; i < 3; ++i) CreateThread(nullptr, 0, StartThreads, nullptr, 0, nullptr);
    SetEvent(ready);
    return static_cast<int>(StartThreads(nullptr));
}

struct Case {
    const char* name;
    void (*fault)();
};

// clang-format off
constexpr Case kCases[] = {
    {"x87-divide",        X87DivideByZero},
    {"x87-invalid",       X87InvalidOperation},
    {"sse-divide",        SseDivideByZero},
    {"overflow-main",     [] { StartRecursion(); }},
    {"forged-throw",      ForgedThrow},
    {"forged-long-name",  ForgedThrowLongName},
};
// clang-format on

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    if (std::strcmp(argv[1], "bystander") == 0) return Bystander(argv[2]);
    InstallReporter(argv[2]);
    if (std::strcmp(argv[1], "overflow-thread") == 0) {
        OverflowOnThread();
        return 10;
    }
    if (std::strcmp(argv[1], "sse-divide") == 0 && !IsProcessorFeaturePresent(PF_XMMI_INSTRUCTIONS_AVAILABLE))
        return kNoSse;
    for (const Case& c : kCases) {
        if (std::strcmp(c.name, argv[1]) == 0) {
            g_fault = c.fault;
            CallerOfFault();
            return 10;  // the fault did not happen
        }
    }
    return 2;
}
