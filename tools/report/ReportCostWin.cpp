// What a crash report costs: times a host that faults ten frames deep from the fault to the
// end of its process, and the whole process from CreateProcess to its end, with our handler
// (IMAGEHLP walk with deferred symbol loads, and without them; frame-pointer walk; each with
// the stack scan; an uncaught C++ exception, with and without the Cause section) beside the same host without
// a handler and with a MiniDumpWriteDump filter. Runs are interleaved case by case (1 2 a b 1' 1 2 ...) so
// that drift falls on every case alike; every figure is a median. Then the in-process costs of
// NewExceptionHandler and of IMAGEHLP's steps, to show where the report's time goes.
//
// Run by hand, under Wine, from the build tree (the run script passes the prefix):
//   build/<dir>/tools/report/run-report-cost.sh [runs per case, default 15] [process]
// ("process": only the cases of the larger process, with extra DLLs and threads)
// The hosts sit beside this program (ReportCostHost.exe, ReportCostHostStripped.exe, with
// ZKExHand.dll) and in injected/ (ReportCostHost.exe with the test build of ZKExHand.dll).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CostRecord.h"

namespace {

constexpr char kMappingName[] = "ZKExHandReportCost";
constexpr DWORD kCrashCode = 0xFFFFFFFF;
constexpr DWORD kAccessViolation = 0xC0000005;
constexpr int kMaxRuns = 101;

char g_directory[MAX_PATH];  // this program's folder, with its trailing backslash

// What a case's report must show of the walk that wrote it.
enum class Walk { kAny, kWithSymbols, kWithoutSymbols };

struct Case {
    const char* label;
    const char* host;    // relative to this program's folder
    const char* mode;    // the host's first argument
    const char* app;     // its application name: the output file's name
    const char* output;  // the output file's extension, or null
    const char* inject;  // ZKE_INJECT for the host, or null
    DWORD exitCode;      // what the run must end with
    Walk walk;
    const char* extra = "";  // arguments after the mapping name
};

// clang-format off
// label                                  host                            mode        app       output   inject              exit              walk
constexpr Case kCrashCases[] = {
    {"(1) ours, IMAGEHLP walk",            "ReportCostHost.exe",           "ours",     "Cost1",  ".ZKE",  nullptr,            kCrashCode,       Walk::kWithSymbols},
    {"(2) ours, frame-pointer walk",       "injected\\ReportCostHost.exe", "ours",     "Cost2",  ".ZKE",  "refuse:debughelp", kCrashCode,       Walk::kWithoutSymbols},
    {"(a) no handler",                     "ReportCostHost.exe",           "none",     "CostA",  nullptr, nullptr,            kAccessViolation, Walk::kAny},
    {"(b) MiniDumpWriteDump",              "ReportCostHost.exe",           "minidump", "CostB",  ".dmp",  nullptr,            kAccessViolation, Walk::kAny},
    {"(1') ours, IMAGEHLP, stripped host", "ReportCostHostStripped.exe",   "ours",     "Cost1s", ".ZKE",  nullptr,            kCrashCode,       Walk::kAny},
    {"(1n) ours, IMAGEHLP, loads not deferred", "injected\\ReportCostHost.exe", "ours", "Cost1n", ".ZKE", "refuse:symsetoptions", kCrashCode, Walk::kWithSymbols},
    {"(t) ours, uncaught throw",           "injected\\ReportCostHost.exe", "ours-throw", "CostT", ".ZKE", nullptr,      kCrashCode,       Walk::kWithSymbols},
    {"(t0) the same, no Cause section",    "injected\\ReportCostHost.exe", "ours-throw", "CostT0", ".ZKE", "refuse:cause", kCrashCode,    Walk::kWithSymbols},
};
constexpr int kThrowCase = 6;
constexpr int kThrowBaselineCase = 7;
constexpr int kNoHandlerCase = 2;
constexpr int kMiniDumpCase = 3;
constexpr Case kInstallCases[] = {
    {"as a host installs",                 "ReportCostHost.exe",           "install",              "CostI", nullptr, nullptr, 0, Walk::kAny},
    {"with user32.dll loaded before",      "ReportCostHost.exe",           "install-after-user32", "CostI", nullptr, nullptr, 0, Walk::kAny},
};
constexpr Case kSymbolCases[] = {
    {"SymInitialize(TRUE), as the report", "ReportCostHost.exe",           "symbols-invade",       "CostS", nullptr, nullptr, 0, Walk::kAny},
    {"  the same, stripped host",          "ReportCostHostStripped.exe",   "symbols-invade",       "CostS", nullptr, nullptr, 0, Walk::kAny},
    {"  with SYMOPT_DEFERRED_LOADS",       "ReportCostHost.exe",           "symbols-deferred",     "CostS", nullptr, nullptr, 0, Walk::kAny},
    {"  SymInitialize(FALSE)+SymLoadModule", "ReportCostHost.exe",         "symbols-none",         "CostS", nullptr, nullptr, 0, Walk::kAny},
};
// The larger process: 0, 30 and 100 extra modules (D: with DWARF, P: stripped) and four parked
// threads, ours against the MiniDumpWriteDump filter of the same host. Pairs of rows.
constexpr Case kProcessCases[] = {
    {"ours,  0 DLLs",                      "ReportCostHost.exe",           "ours",     "CostP",  ".ZKE",  nullptr,            kCrashCode,       Walk::kWithSymbols, "0 D"},
    {"dump,  0 DLLs",                      "ReportCostHost.exe",           "minidump", "CostQ",  ".dmp",  nullptr,            kAccessViolation, Walk::kAny,         "0 D"},
    {"ours, 30 DLLs with DWARF",           "ReportCostHost.exe",           "ours",     "CostP",  ".ZKE",  nullptr,            kCrashCode,       Walk::kWithSymbols, "30 D"},
    {"dump, 30 DLLs with DWARF",           "ReportCostHost.exe",           "minidump", "CostQ",  ".dmp",  nullptr,            kAccessViolation, Walk::kAny,         "30 D"},
    {"ours, 30 DLLs stripped",             "ReportCostHost.exe",           "ours",     "CostP",  ".ZKE",  nullptr,            kCrashCode,       Walk::kWithSymbols, "30 P"},
    {"dump, 30 DLLs stripped",             "ReportCostHost.exe",           "minidump", "CostQ",  ".dmp",  nullptr,            kAccessViolation, Walk::kAny,         "30 P"},
    {"ours, 100 DLLs with DWARF",          "ReportCostHost.exe",           "ours",     "CostP",  ".ZKE",  nullptr,            kCrashCode,       Walk::kWithSymbols, "100 D"},
    {"dump, 100 DLLs with DWARF",          "ReportCostHost.exe",           "minidump", "CostQ",  ".dmp",  nullptr,            kAccessViolation, Walk::kAny,         "100 D"},
    {"ours, 100 DLLs stripped",            "ReportCostHost.exe",           "ours",     "CostP",  ".ZKE",  nullptr,            kCrashCode,       Walk::kWithSymbols, "100 P"},
    {"dump, 100 DLLs stripped",            "ReportCostHost.exe",           "minidump", "CostQ",  ".dmp",  nullptr,            kAccessViolation, Walk::kAny,         "100 P"},
};
// clang-format on
constexpr int kProcessCaseCount = sizeof(kProcessCases) / sizeof(kProcessCases[0]);
constexpr int kMaxExtraDlls = 100;
constexpr int kCrashCaseCount = sizeof(kCrashCases) / sizeof(kCrashCases[0]);
constexpr int kInstallCaseCount = sizeof(kInstallCases) / sizeof(kInstallCases[0]);
constexpr int kSymbolCaseCount = sizeof(kSymbolCases) / sizeof(kSymbolCases[0]);

// What one run of a host gave.
struct Run {
    bool ok;              // ended with the expected code, and with its output where it has one
    double wallMs;        // CreateProcess to the end of the process
    double faultToEndMs;  // the host's stamp before the fault to the end of the process
    long outputBytes;
    CostRecord record;
};

struct Samples {
    double wall[kMaxRuns];
    double faultToEnd[kMaxRuns];
    long bytes[kMaxRuns];
    double steps[4][kMaxRuns];
    int symbolsFound;
    unsigned symbolOptions;
    int count;
    int failures;
};

int64_t Now() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

double Frequency() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(frequency.QuadPart);
}

double TicksToMs(int64_t ticks, double frequency) {
    return 1000.0 * static_cast<double>(ticks) / frequency;
}

void PathOf(const char* relative, char (&path)[MAX_PATH]) {
    std::snprintf(path, sizeof(path), "%s%s", g_directory, relative);
}

// The output file of a case: <folder of its host>\<app><extension>.
void OutputPathOf(const Case& c, char (&path)[MAX_PATH]) {
    PathOf(c.host, path);
    char* slash = std::strrchr(path, '\\');
    if (slash != nullptr) slash[1] = '\0';
    const size_t length = std::strlen(path);
    std::snprintf(path + length, sizeof(path) - length, "%s%s", c.app, c.output);
}

// Whether the report at path names a symbol for any frame: only the IMAGEHLP walk does.
bool NamesSymbols(const char* path) {
    static char text[1 << 20];
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD got = 0;
    ReadFile(file, text, sizeof(text) - 1, &got, nullptr);
    CloseHandle(file);
    text[got] = '\0';
    return std::strstr(text, "Nearest symbol: ") != nullptr;
}

bool WalkAsExpected(const Case& c, const char* output) {
    switch (c.walk) {
        case Walk::kWithSymbols:
            return NamesSymbols(output);
        case Walk::kWithoutSymbols:
            return !NamesSymbols(output);
        case Walk::kAny:
            break;
    }
    return true;
}

long FileBytes(const char* path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return -1;
    return static_cast<long>(data.nFileSizeLow);
}

Run RunOnce(const Case& c, double frequency) {
    Run run = {};
    char output[MAX_PATH] = "";
    if (c.output != nullptr) {
        OutputPathOf(c, output);
        DeleteFileA(output);  // one report or dump a run, so its size is the file's
    }
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(CostRecord),
                                        kMappingName);
    auto* record = static_cast<CostRecord*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(CostRecord)));
    if (record == nullptr) {
        std::fprintf(stderr, "ReportCost: no shared block\n");
        std::exit(1);
    }
    std::memset(record, 0, sizeof(*record));

    char host[MAX_PATH];
    PathOf(c.host, host);
    char commandLine[3 * MAX_PATH];
    std::snprintf(commandLine, sizeof(commandLine), "\"%s\" %s %s %s %s", host, c.mode, c.app, kMappingName,
                  c.extra);
    SetEnvironmentVariableA("ZKE_INJECT", c.inject);
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};

    const int64_t start = Now();
    const BOOL created =
        CreateProcessA(host, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
    SetEnvironmentVariableA("ZKE_INJECT", nullptr);
    if (!created) {
        std::fprintf(stderr, "ReportCost: cannot start %s (%lu)\n", host, GetLastError());
        std::exit(1);
    }
    const bool ended = WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0;
    const int64_t end = Now();

    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    if (!ended) TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    run.record = *record;
    run.wallMs = TicksToMs(end - start, frequency);
    run.faultToEndMs = record->faultStamp != 0 ? TicksToMs(end - record->faultStamp, frequency) : -1;
    run.outputBytes = c.output != nullptr ? FileBytes(output) : 0;
    run.ok = ended && exitCode == c.exitCode && (run.outputBytes > 0) == (c.output != nullptr) &&
             (c.exitCode == 0 || record->faultStamp != 0);
    const bool walked = WalkAsExpected(c, output);
    if (!run.ok || !walked)
        std::fprintf(stderr, "ReportCost: %s: exit code %08lX, output %ld bytes%s\n", c.label, exitCode,
                     run.outputBytes, walked ? "" : ", not from the expected walk");
    run.ok = run.ok && walked;
    UnmapViewOfFile(record);
    CloseHandle(mapping);
    return run;
}

void Add(Samples& samples, const Run& run, double frequency) {
    if (!run.ok) {
        ++samples.failures;
        return;
    }
    const int i = samples.count++;
    samples.wall[i] = run.wallMs;
    samples.faultToEnd[i] = run.faultToEndMs;
    samples.bytes[i] = run.outputBytes;
    for (int step = 0; step < 4; ++step)
        samples.steps[step][i] = TicksToMs(run.record.steps[step], frequency);
    samples.symbolsFound = run.record.symbolsFound;
    samples.symbolOptions = run.record.symbolOptions;
}

template <typename T>
T Median(const T* values, int count) {
    if (count == 0) return T();
    T sorted[kMaxRuns];
    std::copy(values, values + count, sorted);
    std::sort(sorted, sorted + count);
    return count % 2 == 1 ? sorted[count / 2] : (sorted[count / 2 - 1] + sorted[count / 2]) / 2;
}

template <typename T>
void Range(const T* values, int count, T* low, T* high) {
    *low = count > 0 ? *std::min_element(values, values + count) : T();
    *high = count > 0 ? *std::max_element(values, values + count) : T();
}

void PrintCrashTable(const Samples (&samples)[kCrashCaseCount], int runs) {
    std::printf(
        "Crash ten frames deep, %d runs a case, interleaved; medians in ms (min..max of fault to end)\n",
        runs);
    std::printf("%-36s %10s %19s %10s %10s %5s\n", "case", "fault>end", "(min..max)", "process", "bytes",
                "bad");
    for (int i = 0; i < kCrashCaseCount; ++i) {
        const Samples& s = samples[i];
        double low, high;
        Range(s.faultToEnd, s.count, &low, &high);
        long bytesLow, bytesHigh;
        Range(s.bytes, s.count, &bytesLow, &bytesHigh);
        char bytes[32];
        if (bytesLow == bytesHigh)
            std::snprintf(bytes, sizeof(bytes), "%ld", bytesLow);
        else
            std::snprintf(bytes, sizeof(bytes), "%ld..%ld", bytesLow, bytesHigh);
        std::printf("%-36s %10.1f %8.1f..%-9.1f %10.1f %10s %5d\n", kCrashCases[i].label,
                    Median(s.faultToEnd, s.count), low, high, Median(s.wall, s.count), bytes, s.failures);
    }
    const Samples& none = samples[kNoHandlerCase];
    const Samples& dump = samples[kMiniDumpCase];
    const double noneFault = Median(none.faultToEnd, none.count);
    const double noneWall = Median(none.wall, none.count);
    const double dumpFault = Median(dump.faultToEnd, dump.count);
    const double dumpWall = Median(dump.wall, dump.count);
    std::printf("\nRatios of medians       fault>end /(a)  /(b)     process /(a)  /(b)\n");
    for (int i = 0; i < kCrashCaseCount; ++i) {
        const Samples& s = samples[i];
        const double fault = Median(s.faultToEnd, s.count);
        const double wall = Median(s.wall, s.count);
        std::printf("%-36s %6.2f %6.2f %12.2f %6.2f\n", kCrashCases[i].label, fault / noneFault,
                    fault / dumpFault, wall / noneWall, wall / dumpWall);
    }
}

void PrintProcessTable(const Samples (&samples)[kProcessCaseCount], int runs) {
    std::printf(
        "\nThe larger process (extra DLLs, 4 parked threads), %d runs a case, interleaved; medians in ms\n",
        runs);
    std::printf("%-36s %10s %19s %10s %5s %12s\n", "case", "fault>end", "(min..max)", "bytes", "bad",
                "ours/dump");
    for (int i = 0; i < kProcessCaseCount; ++i) {
        const Samples& s = samples[i];
        double low, high;
        Range(s.faultToEnd, s.count, &low, &high);
        const double median = Median(s.faultToEnd, s.count);
        std::printf("%-36s %10.1f %8.1f..%-9.1f %10ld %5d", kProcessCases[i].label, median, low, high,
                    Median(s.bytes, s.count), s.failures);
        if (i % 2 == 1)
            std::printf(" %12.2f", Median(samples[i - 1].faultToEnd, samples[i - 1].count) / median);
        std::printf("\n");
    }
}

// The extra modules of the process cases: copies of the two builds of CostDll beside the host.
bool CopyExtraDlls() {
    for (const char kind : {'D', 'P'}) {
        char source[MAX_PATH];
        PathOf(kind == 'D' ? "CostDll.dll" : "CostDllStripped.dll", source);
        for (int i = 1; i <= kMaxExtraDlls; ++i) {
            char name[32], target[MAX_PATH];
            std::snprintf(name, sizeof(name), "CostDll%c%03d.dll", kind, i);
            PathOf(name, target);
            if (!CopyFileA(source, target, FALSE)) return false;
        }
    }
    return true;
}

// What the Cause section adds to the report of an uncaught throw.
void PrintCauseCost(const Samples (&samples)[kCrashCaseCount]) {
    const Samples& with = samples[kThrowCase];
    const Samples& without = samples[kThrowBaselineCase];
    const double a = Median(with.faultToEnd, with.count), b = Median(without.faultToEnd, without.count);
    std::printf(
        "\nThe Cause section of an uncaught throw: fault>end %.1f ms with it, %.1f without: %+.1f %%\n", a, b,
        100.0 * (a - b) / b);
}

void PrintInstall(const Samples (&samples)[kInstallCaseCount]) {
    std::printf("\nInstallation in the host; medians in ms (later calls: the median of 101 a run)\n");
    std::printf("%-38s %12s %14s %12s %12s\n", "", "user32.dll", "ZKExHand.dll", "first New", "later New");
    for (int i = 0; i < kInstallCaseCount; ++i) {
        const Samples& s = samples[i];
        std::printf("%-38s %12.3f %14.3f %12.4f %12.4f", kInstallCases[i].label,
                    Median(s.steps[kPreloadStep], s.count), Median(s.steps[kLoadReporterStep], s.count),
                    Median(s.steps[kFirstInstallStep], s.count), Median(s.steps[kLaterInstallStep], s.count));
        if (s.failures > 0) std::printf("  (%d failed)", s.failures);
        std::printf("\n");
    }
}

void PrintSymbols(const Samples (&samples)[kSymbolCaseCount]) {
    std::printf(
        "\nIMAGEHLP's steps in the host with ZKExHand.dll loaded; medians in ms; options before: %08X\n",
        samples[0].symbolOptions);
    std::printf("%-38s %10s %13s %10s %10s %6s\n", "", "load", "SymInitialize", "12 lookups", "SymCleanup",
                "named");
    for (int i = 0; i < kSymbolCaseCount; ++i) {
        const Samples& s = samples[i];
        std::printf("%-38s %10.2f %13.2f %10.2f %10.2f %4d/%d", kSymbolCases[i].label,
                    Median(s.steps[kLoadDebugHelpStep], s.count),
                    Median(s.steps[kSymInitializeStep], s.count), Median(s.steps[kSymbolLookupStep], s.count),
                    Median(s.steps[kSymCleanupStep], s.count), s.symbolsFound, kSymbolLookups);
        if (s.failures > 0) std::printf("  (%d failed)", s.failures);
        std::printf("\n");
    }
}

void RunFixedCases(int runs, double frequency);

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
    if (runs < 1 || runs > kMaxRuns) {
        std::fprintf(stderr, "usage: ReportCost [runs per case, 1..%d]\n", kMaxRuns);
        return 2;
    }
    const DWORD length = GetModuleFileNameA(nullptr, g_directory, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return 1;
    char* slash = std::strrchr(g_directory, '\\');
    if (slash != nullptr) slash[1] = '\0';
    SetEnvironmentVariableA("ZKE_INJECT", nullptr);
    const double frequency = Frequency();

    // "process": the larger-process cases only.
    const bool processOnly = argc > 2 && std::strcmp(argv[2], "process") == 0;
    if (!processOnly) RunFixedCases(runs, frequency);
    if (!CopyExtraDlls()) {
        std::fprintf(stderr, "ReportCost: cannot copy the extra DLLs\n");
        return 1;
    }
    for (const Case& c : kProcessCases) RunOnce(c, frequency);
    static Samples process[kProcessCaseCount];
    for (int run = 0; run < runs; ++run)
        for (int i = 0; i < kProcessCaseCount; ++i)
            Add(process[i], RunOnce(kProcessCases[i], frequency), frequency);
    PrintProcessTable(process, runs);
    return 0;
}

namespace {

void RunFixedCases(int runs, double frequency) {
    // One run of each case first, not counted: the first start of a host warms Wine's caches.
    for (const Case& c : kCrashCases) RunOnce(c, frequency);
    for (const Case& c : kInstallCases) RunOnce(c, frequency);
    for (const Case& c : kSymbolCases) RunOnce(c, frequency);

    static Samples crash[kCrashCaseCount];
    for (int run = 0; run < runs; ++run)
        for (int i = 0; i < kCrashCaseCount; ++i)
            Add(crash[i], RunOnce(kCrashCases[i], frequency), frequency);
    PrintCrashTable(crash, runs);
    PrintCauseCost(crash);

    static Samples install[kInstallCaseCount];
    static Samples symbols[kSymbolCaseCount];
    for (int run = 0; run < runs; ++run) {
        for (int i = 0; i < kInstallCaseCount; ++i)
            Add(install[i], RunOnce(kInstallCases[i], frequency), frequency);
        for (int i = 0; i < kSymbolCaseCount; ++i)
            Add(symbols[i], RunOnce(kSymbolCases[i], frequency), frequency);
    }
    PrintInstall(install);
    PrintSymbols(symbols);
}

}  // namespace
