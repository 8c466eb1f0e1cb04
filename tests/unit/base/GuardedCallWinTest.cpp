/*
 * Checks RunGuarded against real structured exceptions on 32-bit Windows: a guarded call either
 * runs to its end and yields true, or is cut at the exception and yields false, with the code and
 * address left in GuardedFault. Small functions that fault in different ways serve as the calls,
 * and g_ranOn tells whether anything after the fault ran. Several tests compare the head of the
 * handler chain before and after. The last one goes through assembly to check registers that C++
 * code cannot control.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "base/GuardedCall.h"

using namespace zkexhand;

namespace {

// fs:0 holds the head of the running thread's list of exception registration records. The same
// value before and after RunGuarded shows that no record stays linked to a stack frame that is
// gone.
void* HandlerChain() {
    void* head;
    __asm__ volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

HMODULE ModuleOf(uint32_t address) {
    HMODULE module = nullptr;
    // The first flag makes the string parameter an address inside the wanted module; the second
    // leaves the reference count alone, so no FreeLibrary is owed.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(address)), &module);
    return module;
}

volatile bool g_ranOn = false;
// The pointer itself is volatile as well as its target, so the compiler has to load it and perform
// the write; it cannot conclude that the address is null and drop the store.
volatile int* volatile g_null = nullptr;

void WriteThroughNull() {
    *g_null = 1;
    g_ranOn = true;
}

// msvcrt's own strlen, not the compiler's built-in: the fault must happen inside the library.
void StrlenOfWildPointer() {
    using Strlen = size_t(__cdecl*)(const char*);
    auto strlenOfMsvcrt = reinterpret_cast<Strlen>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("msvcrt.dll"), "strlen")));
    ASSERT_NE(strlenOfMsvcrt, nullptr);
    strlenOfMsvcrt(reinterpret_cast<const char*>(0x00000010));
    g_ranOn = true;
}

void RaiseOwnCode() {
    RaiseException(0xE0000042, 0, 0, nullptr);
    g_ranOn = true;
}

void ExecuteIllegalInstruction() {
    __asm__ volatile("ud2");
    g_ranOn = true;
}

}  // namespace

TEST(RunGuarded, ReturnsTrueAndLeavesTheChainWhenTheCallEndsNormally) {
    void* const chain = HandlerChain();
    int calls = 0;
    // 1 and 2 are markers: they must survive, because a call that ends normally may not touch the
    // fault.
    GuardedFault fault{1, 2};
    EXPECT_TRUE(RunGuarded([&] { ++calls; }, &fault));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(fault.code, 1u);
    EXPECT_EQ(fault.address, 2u);
    EXPECT_EQ(HandlerChain(), chain);
}

TEST(RunGuarded, AnUnhandledExceptionEndsOnlyTheGuardedCall) {
    struct Case {
        const char* what;
        void (*fn)();
        uint32_t code;
        HMODULE where;  // the module that holds the exception's address
    };
    // The module expected is the executable for the two faults in our own code and msvcrt for
    // strlen. RaiseException reports an address inside a system library, so its entry holds null
    // and the module check is skipped.
    const Case kCases[] = {
        {"write through null in our code", WriteThroughNull, EXCEPTION_ACCESS_VIOLATION,
         GetModuleHandleA(nullptr)},
        {"msvcrt given a wild pointer", StrlenOfWildPointer, EXCEPTION_ACCESS_VIOLATION,
         GetModuleHandleA("msvcrt.dll")},
        {"illegal instruction", ExecuteIllegalInstruction, EXCEPTION_ILLEGAL_INSTRUCTION,
         GetModuleHandleA(nullptr)},
        {"RaiseException", RaiseOwnCode, 0xE0000042, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        void* const chain = HandlerChain();
        g_ranOn = false;
        GuardedFault fault;
        EXPECT_FALSE(RunGuarded([&] { c.fn(); }, &fault));
        EXPECT_FALSE(g_ranOn) << "nothing after the faulting statement ran";
        EXPECT_EQ(fault.code, c.code);
        if (c.where != nullptr) {
            EXPECT_EQ(ModuleOf(fault.address), c.where) << std::hex << fault.address;
        }
        EXPECT_EQ(HandlerChain(), chain);
    }
}

namespace {
LONG g_accessViolations = 0;
// Vectored handlers run before the frame-based ones, so this one sees the fault even though the
// library deals with it. It only counts and lets the search continue, which leaves the outcome
// unchanged.
LONG CALLBACK CountAccessViolations(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) ++g_accessViolations;
    return EXCEPTION_CONTINUE_SEARCH;
}
}  // namespace

// IsBadReadPtr reads the memory and catches its own access violation: that one must reach
// the library's handler, not ours.
TEST(RunGuarded, LeavesExceptionsThatALibraryHandlesItselfAlone) {
    void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(page, nullptr);
    void* counter = AddVectoredExceptionHandler(1, CountAccessViolations);
    g_accessViolations = 0;
    BOOL bad = FALSE;
    const bool completed = RunGuarded([&] { bad = IsBadReadPtr(page, 4); }, nullptr);
    RemoveVectoredExceptionHandler(counter);
    VirtualFree(page, 0, MEM_RELEASE);
    EXPECT_TRUE(completed);
    EXPECT_TRUE(bad);
    EXPECT_GE(g_accessViolations, 1) << "the library's read did fault";
}

namespace {
struct RegistrationRecord {
    void* next;
    void* handler;
};
int g_searches = 0;
int g_unwinds = 0;

// A frame's handler is called in two passes: first to search for a taker, then with
// EXCEPTION_UNWINDING set while the frame is removed. The flag sorts the visits into the two
// counters.
EXCEPTION_DISPOSITION __cdecl RecordVisits(EXCEPTION_RECORD* record, void*, CONTEXT*, void*) {
    if ((record->ExceptionFlags & EXCEPTION_UNWINDING) != 0)
        ++g_unwinds;
    else
        ++g_searches;
    return ExceptionContinueSearch;
}

// A frame between the guard and the raise that declines the exception, as a system
// library's cleanup frame does: it must be asked once, and called once more as it is unwound.
void RaiseUnderADecliningFrame() {
    RegistrationRecord record{HandlerChain(), reinterpret_cast<void*>(&RecordVisits)};
    __asm__ volatile("movl %0, %%fs:0" : : "r"(&record) : "memory");
    RaiseException(0xE0000077, 0, 0, nullptr);
    // Reached only if RaiseException returns. When the guard cuts the call, this line is skipped
    // and the cut itself has to take the record off the chain, or fs:0 would point into a dead
    // frame.
    __asm__ volatile("movl %0, %%fs:0" : : "r"(record.next) : "memory");
}
}  // namespace

TEST(RunGuarded, UnwindsTheFramesItCutsThrough) {
    void* const chain = HandlerChain();
    g_searches = g_unwinds = 0;
    GuardedFault fault;
    EXPECT_FALSE(RunGuarded([] { RaiseUnderADecliningFrame(); }, &fault));
    EXPECT_EQ(fault.code, 0xE0000077u);
    EXPECT_EQ(g_searches, 1);
    EXPECT_EQ(g_unwinds, 1);
    EXPECT_EQ(HandlerChain(), chain);
}

TEST(RunGuarded, NestedGuardsEachEndTheirOwnCall) {
    void* const chain = HandlerChain();
    GuardedFault inner, outer;
    bool innerCompleted = true;
    bool afterInner = false;
    // 0xE0000001 ends the inner lambda only: false comes back into the outer lambda, which sets
    // afterInner and raises 0xE0000002. That code must land in outer and leave inner as it was, so
    // the inner guard must be off the chain by then.
    const bool outerCompleted = RunGuarded(
        [&] {
            innerCompleted = RunGuarded([] { RaiseException(0xE0000001, 0, 0, nullptr); }, &inner);
            afterInner = true;
            RaiseException(0xE0000002, 0, 0, nullptr);
        },
        &outer);
    EXPECT_FALSE(innerCompleted);
    EXPECT_EQ(inner.code, 0xE0000001u);
    EXPECT_TRUE(afterInner) << "the outer call went on after the inner cut";
    EXPECT_FALSE(outerCompleted);
    EXPECT_EQ(outer.code, 0xE0000002u);
    EXPECT_EQ(HandlerChain(), chain);
}

// What the caller of a cut call sees of its own registers.
struct RegisterSnapshot {
    // The assembly stores through fixed offsets, from ebx at 0 to fpuStatus at 32, so the order
    // and 4-byte size of these fields must match it.
    uint32_t ebx, esi, edi, ebp;
    uint32_t espBefore, espAfter;
    uint32_t eflags;
    uint32_t result;
    uint32_t fpuStatus;
};

extern "C" {
bool (*g_runGuarded)(void (*)(void*), void*, GuardedFault*) = &RunGuarded;
// After the four register pushes, fn is at 20(%esp), fault at 24 and out at 28. Pushing fault and
// a zero argument moves the stack by 8, so fn is then read at 28. One more push at the start would
// shift all these offsets.
void __cdecl CallGuardedWithSentinels(void (*fn)(void*), GuardedFault* fault, RegisterSnapshot* out);
void __cdecl ClobberAndFault(void*);
extern char ClobberedFaultAt[];
}

// CallGuardedWithSentinels loads known values into the callee-saved registers, calls RunGuarded
// and records what they hold afterwards. ClobberAndFault changes all of them, moves the stack
// pointer, sets the direction flag and leaves two values on the x87 stack before it faults.
__asm__(
    ".text\n"
    ".globl _CallGuardedWithSentinels\n"
    "_CallGuardedWithSentinels:\n"
    "    pushl %ebp\n"
    "    pushl %ebx\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    movl 28(%esp), %ecx\n"
    "    movl %esp, 16(%ecx)\n"
    "    pushl 24(%esp)\n"
    "    pushl $0\n"
    "    pushl 28(%esp)\n"
    "    movl $0x0B0B0B0B, %ebx\n"
    "    movl $0x05050505, %esi\n"
    "    movl $0x0D0D0D0D, %edi\n"
    "    movl $0x0E0E0E0E, %ebp\n"
    "    call *_g_runGuarded\n"
    "    addl $12, %esp\n"
    "    movl 28(%esp), %ecx\n"
    "    movl %ebx, 0(%ecx)\n"
    "    movl %esi, 4(%ecx)\n"
    "    movl %edi, 8(%ecx)\n"
    "    movl %ebp, 12(%ecx)\n"
    "    movl %esp, 20(%ecx)\n"
    "    pushfl\n"
    "    popl 24(%ecx)\n"
    "    movzbl %al, %eax\n"
    "    movl %eax, 28(%ecx)\n"
    "    fnstsw %ax\n"
    "    movzwl %ax, %eax\n"
    "    movl %eax, 32(%ecx)\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebx\n"
    "    popl %ebp\n"
    "    ret\n"
    ".globl _ClobberAndFault\n"
    "_ClobberAndFault:\n"
    "    movl $1, %ebx\n"
    "    movl $2, %esi\n"
    "    movl $3, %edi\n"
    "    movl $4, %ebp\n"
    "    subl $100, %esp\n"
    "    fld1\n"
    "    fld1\n"
    "    std\n"
    ".globl _ClobberedFaultAt\n"
    "_ClobberedFaultAt:\n"
    "    movl 0, %eax\n"
    "    cld\n"
    "    addl $100, %esp\n"
    "    ret\n");

TEST(RunGuarded, ACutGivesTheCallerBackItsStackPointerAndRegisters) {
    RegisterSnapshot after{};
    GuardedFault fault;
    CallGuardedWithSentinels(ClobberAndFault, &fault, &after);
    EXPECT_EQ(after.result, 0u);
    EXPECT_EQ(fault.code, static_cast<uint32_t>(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_EQ(fault.address, reinterpret_cast<uintptr_t>(ClobberedFaultAt));
    EXPECT_EQ(after.ebx, 0x0B0B0B0Bu);
    EXPECT_EQ(after.esi, 0x05050505u);
    EXPECT_EQ(after.edi, 0x0D0D0D0Du);
    EXPECT_EQ(after.ebp, 0x0E0E0E0Eu);
    // espBefore is taken ahead of the three argument pushes and espAfter once they are removed, so
    // they differ if the cut fails to undo the 100 bytes ClobberAndFault took.
    EXPECT_EQ(after.espAfter, after.espBefore);
    EXPECT_EQ(after.eflags & 0x400, 0u) << "direction flag clear";
    // 0x3800 masks the x87 stack-top field. Two fld1 on an empty stack move the top from 0 to 6,
    // which would show here as 0x3000.
    EXPECT_EQ(after.fpuStatus & 0x3800, 0u) << "x87 stack empty again";
}
