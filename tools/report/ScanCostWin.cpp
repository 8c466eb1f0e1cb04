// What the stack scan costs: a thread whose stack holds 1 MiB of a recursion (a frame of 64
// bytes each, its return address in every frame) scans itself, in process, as a report would
// after the walk; names from exports only, so no symbol loads are counted. Also the cost of
// learning the loaded modules' code ranges, which the scan does first.
//
// Run by hand, under Wine, from the build tree:  build/<dir>/tools/report/run-scan-cost.sh [runs]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/LineWriter.h"
#include "report/StackScanWin.h"

using namespace zkexhand;

namespace {

constexpr int kMaxRuns = 101;
constexpr uint32_t kStackUse = 0x100000;

class CountingSink : public ReportSink {
  public:
    void Write(const char* text, size_t length) override {
        bytes += length;
        for (size_t i = 0; i < length; ++i) lines += text[i] == '\n';
    }
    size_t bytes = 0, lines = 0;
};

struct Measure {
    int runs;
    double scanMs[kMaxRuns];
    double learnMs[kMaxRuns];
    size_t lines, bytes;
    uint32_t scanned;
};

double Ms(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return 1000.0 * static_cast<double>(to.QuadPart - from.QuadPart) /
           static_cast<double>(frequency.QuadPart);
}

void ScanHere(Measure& m) {
    const NT_TIB* tib;
    __asm__("movl %%fs:0x18, %0" : "=r"(tib));
    const StackBounds bounds{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tib->StackLimit)),
                             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tib->StackBase))};
    volatile char here = 0;
    const uint32_t esp = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&here));
    m.scanned = bounds.base - esp;
    for (int run = 0; run < m.runs; ++run) {
        static CodeMap code;
        LARGE_INTEGER t0, t1, t2;
        QueryPerformanceCounter(&t0);
        code.Clear();
        LearnLoadedCode(code);
        QueryPerformanceCounter(&t1);
        CountingSink sink;
        LineWriter writer(sink);
        WriteStackScan(writer, esp, bounds, false);
        QueryPerformanceCounter(&t2);
        m.learnMs[run] = Ms(t0, t1);
        m.scanMs[run] = Ms(t1, t2);  // learns the code again inside: subtracted below
        m.lines = sink.lines;
        m.bytes = sink.bytes;
    }
}

__attribute__((noinline)) void Recurse(Measure& m, uint32_t left) {
    volatile char frame[48];
    frame[0] = static_cast<char>(left);
    if (left <= 64)
        ScanHere(m);
    else
        Recurse(m, left - 64);
    frame[1] = frame[0];
}

DWORD WINAPI Thread(void* argument) {
    Recurse(*static_cast<Measure*>(argument), kStackUse);
    return 0;
}

double Median(double* values, int count) {
    std::sort(values, values + count);
    return count % 2 == 1 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    static Measure m;
    m.runs = argc > 1 ? std::atoi(argv[1]) : 15;
    if (m.runs < 1 || m.runs > kMaxRuns) {
        std::fprintf(stderr, "usage: ScanCost [runs, 1..%d]\n", kMaxRuns);
        return 2;
    }
    HANDLE thread =
        CreateThread(nullptr, 4 * kStackUse, Thread, &m, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) return 1;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    double scan[kMaxRuns];
    for (int i = 0; i < m.runs; ++i) scan[i] = m.scanMs[i] - m.learnMs[i];
    const double learn = Median(m.learnMs, m.runs);
    std::printf("Stack scan over %u bytes of stack, %d runs; medians in ms\n", m.scanned, m.runs);
    std::printf("  learning the code ranges of the loaded modules  %8.3f\n", learn);
    std::printf("  the scan without that (names from exports)      %8.3f\n", Median(scan, m.runs));
    std::printf("  the section: %zu lines, %zu bytes\n", m.lines, m.bytes);
    return 0;
}
