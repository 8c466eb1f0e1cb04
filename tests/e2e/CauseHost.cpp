// A C++ host built as release code is (g++ -O2, once with symbols and once stripped) that dies
// in ways whose cause the report must name: uncaught exceptions, failed assertions, access
// violations, the C runtime's invalid-parameter and pure-call handlers, and hostile objects
// for the reporter's own reads and calls.
//
//   CauseHost <scenario> <appName>
#include <windows.h>

// The test build defines NDEBUG; the assertions here must stay.
#undef NDEBUG
#include <cassert>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

#include "HostReporter.h"
#include "MsvcThrowInfo.h"

// Throws an exception whose type's name is 2000 characters long (CauseLongName.cpp).
extern "C" void ThrowLongNamed();

namespace {

volatile int g_sink = 0;
volatile int g_value = 2;
// Addresses nothing is mapped at, kept where the compiler cannot see them.
volatile uintptr_t g_readAddress = 0x10, g_writeAddress = 0x20, g_faultInWhat = 0x18;

class order_error : public std::runtime_error {
  public:
    explicit order_error(const char* text) : std::runtime_error(text) {}
};

struct second_error : std::exception {
    const char* what() const noexcept override { return "thrown while unwinding"; }
};

struct ThrowsWhenDestroyed {
    ~ThrowsWhenDestroyed() noexcept(false) {
        if (g_value != 0) throw second_error();
    }
};

// Exceptions whose what() misbehaves, for the reporter's guarded call.
enum class WhatMode { Fault, Wild, Unterminated, Abort, Throw, Hang };
WhatMode g_whatMode = WhatMode::Fault;
char* g_unterminated = nullptr;

__attribute__((noinline)) void ThrowLogicError() {
    if (g_value != 0) throw std::logic_error("from what()");
}

struct hostile_error : std::exception {
    const char* what() const noexcept override {
        switch (g_whatMode) {
            case WhatMode::Fault:
                return *reinterpret_cast<const char* const*>(g_faultInWhat);
            case WhatMode::Wild:
                return reinterpret_cast<const char*>(static_cast<uintptr_t>(0x1C));
            case WhatMode::Unterminated:
                return g_unterminated;
            case WhatMode::Abort:
                std::abort();
            case WhatMode::Throw:
                ThrowLogicError();  // past the noexcept, which ends in std::terminate
                return "";
            case WhatMode::Hang:
                for (;;) Sleep(1000);
        }
        return "";
    }
};

// The exception object as the throw made it: the hostile cases change it in place.
void* g_thrown = nullptr;
struct tracked_error : std::exception {
    tracked_error() { g_thrown = this; }
    const char* what() const noexcept override { return "tracked"; }
};

#ifdef ZKE_REBUILD
// The rebuilt host: the same crashes, with the code after this at other addresses.
__attribute__((noinline)) int Padding(int n) {
    int sum = 0;
    for (int i = 0; i < n; ++i) sum += i * g_value + (sum >> 3);
    return sum;
}
#endif

__attribute__((noinline)) void ThrowOrder() {
    char text[64];
    std::snprintf(text, sizeof(text), "order total over limit: %d", 15 + g_sink);
    throw order_error(text);
}

// An exception that escapes a function that promised none: std::terminate, from inside the
// unwinder.
__attribute__((noinline)) void ThrowPastNoexcept() noexcept {
    ThrowOrder();
    g_sink = 1;
}

__attribute__((noinline)) int VectorAt() {
    std::vector<int> values(3, static_cast<int>(g_value));
    return values.at(5 + g_sink);
}

__attribute__((noinline)) void ThrowInt() {
    throw 42;
}

__attribute__((noinline)) void ThrowWhileUnwinding() {
    ThrowsWhenDestroyed guard;
    throw order_error("first");
}

__attribute__((noinline)) void ThrowHostile() {
    throw hostile_error();
}

__attribute__((noinline)) void ThrowTracked() {
    throw tracked_error();
}

// A terminate handler that does not call what() itself: the reporter is the first to.
void QuietTerminate() {
    std::abort();
}

// Table words that are no code: the vtable of a thrown object after it is overwritten.
const uint32_t kGarbageTable[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
void GarbageVtableTerminate() {
    *static_cast<const void**>(g_thrown) = kGarbageTable;
    std::abort();
}

// The header's std::type_info pointer lies 80 bytes below a GCC exception's object; it is
// made to point at a type_info whose name pointer is wild.
const void* const kWildTypeInfo[2] = {nullptr, reinterpret_cast<const void*>(static_cast<uintptr_t>(0x24))};
void WildTypeNameTerminate() {
    *reinterpret_cast<const void**>(static_cast<char*>(g_thrown) - 80) = kWildTypeInfo;
    std::abort();
}

// The same with a name that runs into unmapped memory after 100 characters.
const void* g_unterminatedTypeInfo[2] = {nullptr, nullptr};
void UnterminatedTypeNameTerminate() {
    char* page = static_cast<char*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (page == nullptr) ExitProcess(6);
    std::memset(page, 'Q', 4096);
    g_unterminatedTypeInfo[1] = page + 4096 - 100;
    *reinterpret_cast<const void**>(static_cast<char*>(g_thrown) - 80) = g_unterminatedTypeInfo;
    std::abort();
}

#line 500 "CauseHost.cpp"
__attribute__((noinline)) void FailAssertion() {
    assert(g_value == 1);
}
__attribute__((noinline)) void FailWideAssertion() {
    (void)((!!(g_value == 1)) || (_wassert(L"g_value == 1", L"CauseHost.cpp", 504), 0));
}
char g_longMessage[10 * 1024 + 1];
__attribute__((noinline)) void FailLongAssertion() {
    std::memset(g_longMessage, 'M', sizeof(g_longMessage) - 1);
    _assert(g_longMessage, "CauseHost.cpp", 509);
}

__attribute__((noinline)) void ReadFault() {
    g_sink = *reinterpret_cast<volatile int*>(g_readAddress);
}
__attribute__((noinline)) void WriteFault() {
    *reinterpret_cast<volatile int*>(g_writeAddress) = 1;
}
using Function = void (*)();
Function volatile g_null = nullptr;
__attribute__((noinline)) void CallNull() {
    g_null();
    g_sink = 1;
}
// Jumps to its argument: the code there finds the return address into JumpInto's caller at ESP.
extern "C" void __cdecl JumpInto(void* code);
asm(".globl _JumpInto\n_JumpInto:\n    movl 4(%esp), %eax\n    jmp *%eax\n");
__attribute__((noinline)) void JumpIntoData() {
    void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (page == nullptr) ExitProcess(6);
    std::memset(page, 0xC3, 4096);  // ret, should the page run after all
    JumpInto(page);
    g_sink = 1;
}

// Code in no module: a page of the process's own, called, whose code reads address 0.
__attribute__((noinline)) void RunMadeCode() {
    static const unsigned char kReadNull[] = {0x31, 0xC0, 0x8B, 0x00,
                                              0xC3};  // xor eax,eax; mov eax,[eax]; ret
    void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    if (page == nullptr) ExitProcess(6);
    std::memcpy(page, kReadNull, sizeof(kReadNull));
    reinterpret_cast<Function>(page)();
    g_sink = 1;
}

// A return to 0 and a jump to 0x10 with two words pushed, each from a function that keeps a
// frame pointer, called from one that does too: the chain from EBP leads to the outer one.
extern "C" void __cdecl ReturnToZero();
extern "C" void __cdecl JumpToBadAddress();
asm(".globl _ReturnToZero\n_ReturnToZero:\n    movl $0, (%esp)\n    ret\n"
    ".globl _JumpToBadAddress\n_JumpToBadAddress:\n    pushl $0x1234\n    pushl $0x5678\n"
    "    movl $0x10, %eax\n    jmp *%eax\n");
#define ZKE_FRAMED __attribute__((noinline, optimize("no-omit-frame-pointer")))
ZKE_FRAMED void SmashedReturn() {
    ReturnToZero();
    g_sink = 1;
}
ZKE_FRAMED void ReturnToZeroFromInner() {
    SmashedReturn();
    g_sink = 2;
}
ZKE_FRAMED void JumpAway() {
    JumpToBadAddress();
    g_sink = 1;
}
ZKE_FRAMED void JumpAwayFromInner() {
    JumpAway();
    g_sink = 2;
}

// The heap manager's report of a damaged heap, raised as Windows raises it and swallowed by a
// frame handler as Windows's own is: the reporter's vectored handler sees it first.
struct Registration {
    Registration* next;
    void* handler;
};
extern "C" EXCEPTION_DISPOSITION __cdecl SwallowException(EXCEPTION_RECORD*, void*, CONTEXT*, void*) {
    return ExceptionContinueExecution;
}
__attribute__((noinline)) void RaiseHeapCorruption() {
    Registration registration;
    __asm__ volatile("movl %%fs:0, %0" : "=r"(registration.next));
    registration.handler = reinterpret_cast<void*>(&SwallowException);
    __asm__ volatile("movl %0, %%fs:0" : : "r"(&registration) : "memory");
    RaiseException(0xC0000374, 0, 0, nullptr);
    __asm__ volatile("movl %0, %%fs:0" : : "r"(registration.next) : "memory");
}

HMODULE Ucrt() {
    HMODULE ucrt = LoadLibraryA("ucrtbase.dll");
    if (ucrt == nullptr) ExitProcess(7);
    return ucrt;
}
template <typename Fn>
Fn UcrtExport(const char* name) {
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(Ucrt(), name)));
    if (fn == nullptr) ExitProcess(7);
    return fn;
}

using InvalidParameterHandler = void(__cdecl*)(const wchar_t*, const wchar_t*, const wchar_t*, unsigned,
                                               uintptr_t);
// A debug runtime hands the handler what it knows; a release one nothing.
__attribute__((noinline)) void InvalidParameterWithInfo() {
    auto get = UcrtExport<InvalidParameterHandler(__cdecl*)()>("_get_invalid_parameter_handler");
    InvalidParameterHandler handler = get();
    if (handler == nullptr) ExitProcess(8);
    handler(L"buffer != nullptr", L"strcpy_s", L"string.cpp", 42, 0);
    g_sink = 1;
}
__attribute__((noinline)) void InvalidParameterNoInfo() {
    UcrtExport<void(__cdecl*)()>("_invalid_parameter_noinfo")();
    g_sink = 1;
}

// An object whose class's virtual function is pure, as a Microsoft compiler lays it out: the
// table's slot holds the runtime's _purecall.
struct PureObject {
    const Function* table;
};
Function g_pureTable[1];
__attribute__((noinline)) void CallPure(const PureObject* volatile object) {
    object->table[0]();
    g_sink = 1;
}

// A Microsoft C++ exception whose catchable types include std::exception, with an object laid
// out as that compiler does: a table pointer whose second slot is what().
struct MsvcException {
    const void* const* vftable;
    const char* text;
};
const char* __attribute__((thiscall)) MsvcWhat(const MsvcException* self) {
    return self->text;
}
void __attribute__((thiscall)) MsvcDestroy(MsvcException*, unsigned) {}
const void* const kMsvcTable[2] = {reinterpret_cast<const void*>(&MsvcDestroy),
                                   reinterpret_cast<const void*>(&MsvcWhat)};
const TypeDescriptor kOrderType = {nullptr, nullptr, ".?AVorder_error@@"};
const TypeDescriptor kStdExceptionType = {nullptr, nullptr, ".?AVexception@std@@"};
const CatchableType kOrderCatchable = {0, &kOrderType, {0, -1, 0}, 8, nullptr};
const CatchableType kStdExceptionCatchable = {0, &kStdExceptionType, {0, -1, 0}, 8, nullptr};
const CatchableTypeArray kOrderArray = {2, {&kOrderCatchable, &kStdExceptionCatchable}};
const ThrowInfo kOrderThrow = {0, nullptr, nullptr, &kOrderArray};
MsvcException g_msvcObject = {kMsvcTable, "order total over limit: 15"};

__attribute__((noinline)) void MsvcThrow(const ThrowInfo* info = &kOrderThrow) {
    using ThrowFn = void(__stdcall*)(void*, const ThrowInfo*);
    auto cxxThrow = reinterpret_cast<ThrowFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("msvcrt.dll"), "_CxxThrowException")));
    if (cxxThrow == nullptr) ExitProcess(5);
    cxxThrow(&g_msvcObject, info);
}

// The same throw of a class whose name is 2000 characters long, "LLL...L".
struct LongTypeDescriptor {
    const void* vftable;
    void* spare;
    char name[2008];
};
LongTypeDescriptor g_longType;
const CatchableType kLongCatchable = {
    0, reinterpret_cast<const TypeDescriptor*>(&g_longType), {0, -1, 0}, 8, nullptr};
const CatchableTypeArray kLongArray = {2, {&kLongCatchable, &kStdExceptionCatchable}};
const ThrowInfo kLongThrow = {0, nullptr, nullptr, &kLongArray};
__attribute__((noinline)) void MsvcThrowLongNamed() {
    std::memcpy(g_longType.name, ".?AV", 4);
    std::memset(g_longType.name + 4, 'L', 2000);
    std::memcpy(g_longType.name + 2004, "@@", 3);
    MsvcThrow(&kLongThrow);
}

void Hostile(WhatMode mode) {
    std::set_terminate(QuietTerminate);
    g_whatMode = mode;
    ThrowHostile();
}

using PurecallHandler = void(__cdecl*)();
void __cdecl HostInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, uintptr_t) {}
void __cdecl HostPurecall() {}
void __cdecl HostAbort(int) {}

// The host's own handlers, set before the reporter is installed, are in force again after it
// is removed (exit 43), and were replaced while it was installed (else 44); 45: not restored.
__attribute__((noreturn)) void InstallAndRemove(const char* app) {
    auto setInvalid = UcrtExport<InvalidParameterHandler(__cdecl*)(InvalidParameterHandler)>(
        "_set_invalid_parameter_handler");
    auto getInvalid = UcrtExport<InvalidParameterHandler(__cdecl*)()>("_get_invalid_parameter_handler");
    auto setPurecall = UcrtExport<PurecallHandler(__cdecl*)(PurecallHandler)>("_set_purecall_handler");
    auto getPurecall = UcrtExport<PurecallHandler(__cdecl*)()>("_get_purecall_handler");
    using SignalFn = void(__cdecl * (__cdecl*)(int, void(__cdecl*)(int)))(int);
    auto ucrtSignal = UcrtExport<SignalFn>("signal");
    setInvalid(HostInvalidParameter);
    setPurecall(HostPurecall);
    ucrtSignal(SIGABRT, HostAbort);
    std::signal(SIGABRT, HostAbort);
    // The handler in force, left in force.
    auto signalOf = [](SignalFn set) {
        auto current = set(SIGABRT, HostAbort);
        set(SIGABRT, current);
        return current;
    };
    auto msvcrtSignal = [](int number, void(__cdecl * handler)(int)) { return std::signal(number, handler); };
    void* handle = InstallReporter(app);
    if (getInvalid() == HostInvalidParameter || getPurecall() == HostPurecall ||
        signalOf(ucrtSignal) == HostAbort || signalOf(msvcrtSignal) == HostAbort)
        ExitProcess(44);
    RemoveReporter(handle);
    const bool restored = getInvalid() == HostInvalidParameter && getPurecall() == HostPurecall &&
                          signalOf(ucrtSignal) == HostAbort && signalOf(msvcrtSignal) == HostAbort;
    ExitProcess(restored ? 43 : 45);
}

struct Scenario {
    const char* name;
    void (*run)();
};
const Scenario kScenarios[] = {
    {"order", [] { ThrowOrder(); }},
    {"vector-at", [] { g_sink = VectorAt(); }},
    {"throw-int", [] { ThrowInt(); }},
    // Unwinding runs only towards a handler: the destructor throws on the way to this one.
    {"dtor-throw",
     [] {
         try {
             ThrowWhileUnwinding();
         } catch (...) {
         }
     }},
    {"garbage-vtable",
     [] {
         std::set_terminate(GarbageVtableTerminate);
         ThrowTracked();
     }},
    {"wild-type-name",
     [] {
         std::set_terminate(WildTypeNameTerminate);
         ThrowTracked();
     }},
    {"unterminated-type-name",
     [] {
         std::set_terminate(UnterminatedTypeNameTerminate);
         ThrowTracked();
     }},
    {"long-type-name", [] { ThrowLongNamed(); }},
    {"noexcept-throw", [] { ThrowPastNoexcept(); }},
    {"what-faults", [] { Hostile(WhatMode::Fault); }},
    {"what-wild", [] { Hostile(WhatMode::Wild); }},
    {"what-unterminated",
     [] {
         char* page =
             static_cast<char*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
         if (page == nullptr) ExitProcess(6);
         std::memset(page, 'U', 4096);
         g_unterminated = page + 4096 - 100;
         Hostile(WhatMode::Unterminated);
     }},
    {"what-aborts", [] { Hostile(WhatMode::Abort); }},
    {"what-throws", [] { Hostile(WhatMode::Throw); }},
    {"what-hangs", [] { Hostile(WhatMode::Hang); }},
    {"assert", [] { FailAssertion(); }},
    {"wassert", [] { FailWideAssertion(); }},
    {"assert-long", [] { FailLongAssertion(); }},
    {"read-av", [] { ReadFault(); }},
    {"write-av", [] { WriteFault(); }},
    {"call-null", [] { CallNull(); }},
    {"jump-data", [] { JumpIntoData(); }},
    {"code-in-no-module", [] { RunMadeCode(); }},
    {"return-to-zero", [] { ReturnToZeroFromInner(); }},
    {"jump-to-bad-address", [] { JumpAwayFromInner(); }},
    {"invalid-parameter", [] { InvalidParameterWithInfo(); }},
    {"invalid-parameter-noinfo", [] { InvalidParameterNoInfo(); }},
    {"pure-call",
     [] {
         static const PureObject object = {g_pureTable};
         CallPure(&object);
     }},
    {"msvc-what", [] { MsvcThrow(); }},
    {"msvc-long-type-name", [] { MsvcThrowLongNamed(); }},
    {"heap-corruption", [] { RaiseHeapCorruption(); }},
    {"removed", [] {}},
#ifdef ZKE_REBUILD
    {"padding", [] { g_sink = Padding(g_value); }},
#endif
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const Scenario* scenario = nullptr;
    for (const Scenario& s : kScenarios) {
        if (std::strcmp(s.name, argv[1]) == 0) scenario = &s;
    }
    if (scenario == nullptr) return 2;
    // The Universal CRT's handlers are set when it is loaded before the reporter is installed.
    if (std::strncmp(scenario->name, "invalid-parameter", 17) == 0 ||
        std::strcmp(scenario->name, "pure-call") == 0) {
        g_pureTable[0] = UcrtExport<Function>("_purecall");
    }
    if (std::strcmp(scenario->name, "removed") == 0) InstallAndRemove(argv[2]);
    InstallReporter(argv[2]);
    scenario->run();
    std::fprintf(stderr, "CauseHost: no crash for scenario %s\n", scenario->name);
    return 1;
}
