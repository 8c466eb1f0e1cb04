// What the reporter costs an application that handles exceptions by the thousand: the same
// loop of handled exceptions timed without the handler and with it, in one process, round by
// round in turn, so that drift of the machine falls on both alike.
//
//   HandledExceptionCost <kind> [count] [rounds]   times both, prints each round and the medians
//   HandledExceptionCost <kind> <count> with|without   one loop only, for a whole-process timer
//
// Kinds, each handled by a frame handler of the loop's own (as __try/__except would):
//   raise   RaiseException with a code of the application's own (0xE0000001)
//   cxx     RaiseException as a Microsoft C++ throw raises it (0xE06D7363, three parameters)
//   fault   a read of address 0, resumed after the faulting instruction
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ZKExHand.h"

namespace {

enum class Kind { Raise, Cxx, Fault };

struct Registration {
    Registration* next;
    void* handler;
};

// The read that faults and the place after it, for the handler to resume at.
extern "C" void __cdecl ReadNull();
extern "C" char ReadNullFault[], ReadNullResume[];
asm(".globl _ReadNull\n_ReadNull:\n"
    ".globl _ReadNullFault\n_ReadNullFault:\n    movl 0, %eax\n"
    ".globl _ReadNullResume\n_ReadNullResume:\n    ret\n");

extern "C" EXCEPTION_DISPOSITION __cdecl HandleAndGoOn(EXCEPTION_RECORD* record, void*, CONTEXT* context,
                                                       void*) {
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION &&
        context->Eip == reinterpret_cast<uintptr_t>(ReadNullFault))
        context->Eip = static_cast<DWORD>(reinterpret_cast<uintptr_t>(ReadNullResume));
    return ExceptionContinueExecution;
}

const uint32_t kThrowObject = 0;
void RaiseOne(Kind kind) {
    switch (kind) {
        case Kind::Raise:
            RaiseException(0xE0000001, 0, 0, nullptr);
            break;
        case Kind::Cxx: {
            // The magic, the object and a throw information; continuable, so that the frame
            // handler can go on without an unwind.
            const ULONG_PTR parameters[3] = {0x19930520, reinterpret_cast<ULONG_PTR>(&kThrowObject), 0};
            RaiseException(0xE06D7363, 0, 3, parameters);
            break;
        }
        case Kind::Fault:
            ReadNull();
            break;
    }
}

__attribute__((noinline)) double TimeLoop(Kind kind, unsigned count) {
    Registration registration;
    __asm__ volatile("movl %%fs:0, %0" : "=r"(registration.next));
    registration.handler = reinterpret_cast<void*>(&HandleAndGoOn);
    __asm__ volatile("movl %0, %%fs:0" : : "r"(&registration) : "memory");
    LARGE_INTEGER start, end, frequency;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    for (unsigned i = 0; i < count; ++i) RaiseOne(kind);
    QueryPerformanceCounter(&end);
    __asm__ volatile("movl %0, %%fs:0" : : "r"(registration.next) : "memory");
    return 1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) /
           static_cast<double>(frequency.QuadPart);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool ParseKind(const char* text, Kind* kind) {
    if (std::strcmp(text, "raise") == 0)
        *kind = Kind::Raise;
    else if (std::strcmp(text, "cxx") == 0)
        *kind = Kind::Cxx;
    else if (std::strcmp(text, "fault") == 0)
        *kind = Kind::Fault;
    else
        return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Kind kind;
    if (argc < 2 || !ParseKind(argv[1], &kind)) {
        std::fprintf(stderr, "usage: HandledExceptionCost raise|cxx|fault [count] [rounds|with|without]\n");
        return 2;
    }
    const unsigned count = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 100000;
    if (argc > 3 && (std::strcmp(argv[3], "with") == 0 || std::strcmp(argv[3], "without") == 0)) {
        if (std::strcmp(argv[3], "with") == 0) NewExceptionHandler(0, "HandledExceptionCost");
        std::printf("%.1f ms\n", TimeLoop(kind, count));
        return 0;
    }
    const unsigned rounds = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 9;
    TimeLoop(kind, count / 10);  // warms the dispatch path up
    std::vector<double> without, with;
    for (unsigned r = 0; r < rounds; ++r) {
        without.push_back(TimeLoop(kind, count));
        ZKExceptionHandle handle = NewExceptionHandler(0, "HandledExceptionCost");
        with.push_back(TimeLoop(kind, count));
        DeleteExceptionHandler(handle);
        std::printf("round %u: without %.1f ms, with %.1f ms\n", r + 1, without.back(), with.back());
    }
    const double a = Median(with), b = Median(without);
    std::printf("%s, %u handled exceptions: median without %.1f ms, with %.1f ms, ratio %.3f\n", argv[1],
                count, b, a, a / b);
    return 0;
}
