// Decodes and formats the same real code linearly with our decoder (the whole line: address,
// bytes, columns, text), with Zydis (decode and Intel formatting) and with Capstone, and
// prints bytes per second, nanoseconds per instruction and the ratios.
//
// Usage: DisasmBenchmark dir name.dll... [benchmark flags]
// The decoder is compiled into this program at -O2 without sanitizers (see CMakeLists.txt).

#include <Zydis/Zydis.h>
#include <benchmark/benchmark.h>
#include <capstone/capstone.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "CodeSections.h"
#include "disasm/DecodeInstruction.h"

using namespace zkexhand;

namespace {

// Filled by main before the benchmarks run and only read by them, so all three decode the same
// bytes and their times per instruction can be compared.
std::vector<CodeSection> gCorpus;
uint64_t gCorpusBytes = 0;

// The argument is the count of one pass over the corpus, not of the whole run, because the rate
// below multiplies it by the iterations itself.
void Report(benchmark::State& state, uint64_t instructions) {
    state.counters["insn"] = benchmark::Counter(static_cast<double>(instructions));
    // The invariant rate is instructions times iterations over time, and the invert flag turns it
    // into seconds per instruction. With 1,000,000 instructions a pass, 10 passes and 0.05 s, that
    // is 0.05 / 10,000,000 = 5e-9, or 5 ns.
    state.counters["ns/insn"] =
        benchmark::Counter(static_cast<double>(instructions),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    // Unlike the counters above, this takes the total over all iterations, hence the product.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gCorpusBytes));
}

// The sweep has no step of its own: a successful decode moves window.position past the
// instruction. A failure leaves the position alone and ends the section, which happens at the
// latest when no bytes are left, since an instruction needs at least one.
void OurWholeLine(benchmark::State& state) {
    static char text[kDecodeTextSize];
    uint64_t instructions = 0;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's loop
        // Reset on every pass, so that after the loop it holds the count of a single pass, as
        // Report expects.
        instructions = 0;
        for (const CodeSection& section : gCorpus) {
            DecodeWindow window{section.address, static_cast<uint32_t>(section.bytes.size()), 0};
            uint32_t address = 0;
            uint32_t length = 0;
            while (true) {
                const uint32_t left = window.length - window.position;
                // Near the end of the section this shrinks to what is left, so the decoder is
                // never offered bytes past the vector.
                const uint32_t available = left < kMaxInstructionBytes ? left : kMaxInstructionBytes;
                if (!DecodeInstruction(window, section.bytes.data() + window.position, available, text,
                                       address, length)) {
                    break;
                }
                ++instructions;
            }
            benchmark::DoNotOptimize(text);
        }
    }
    Report(state, instructions);
}

// Decoder and formatter are set up before the timed loop, so their cost stays out of the result.
void ZydisDecodeAndFormat(benchmark::State& state) {
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
    ZydisFormatter formatter;
    ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
    char text[256];
    uint64_t instructions = 0;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's loop
        instructions = 0;
        for (const CodeSection& section : gCorpus) {
            const size_t size = section.bytes.size();
            size_t at = 0;
            while (at < size) {
                ZydisDecodedInstruction instruction;
                ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
                if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, section.bytes.data() + at, size - at,
                                                         &instruction, operands))) {
                    // An undecodable byte is stepped over without being counted, but the time
                    // spent on it still goes into the time per instruction.
                    ++at;
                    continue;
                }
                // Passing the instruction's own address lets relative branches be printed with
                // absolute targets.
                ZydisFormatterFormatInstruction(&formatter, &instruction, operands,
                                                instruction.operand_count_visible, text, sizeof(text),
                                                section.address + at, nullptr);
                benchmark::DoNotOptimize(text);
                at += instruction.length;
                ++instructions;
            }
        }
    }
    Report(state, instructions);
}

void CapstoneDisasm(benchmark::State& state) {
    csh handle;
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle) != CS_ERR_OK) {
        // Returning here leaves the run without a "ns/insn" counter, so main finds no time for
        // Capstone and prints no ratios.
        state.SkipWithError("cs_open failed");
        return;
    }
    // One instruction buffer serves every decode, which keeps allocation out of the timed loop. It
    // is freed before the handle is closed.
    cs_insn* insn = cs_malloc(handle);
    uint64_t instructions = 0;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's loop
        instructions = 0;
        for (const CodeSection& section : gCorpus) {
            const uint8_t* code = section.bytes.data();
            size_t size = section.bytes.size();
            uint64_t address = section.address;
            while (size > 0) {
                // On success the call itself advances code, size and address.
                if (cs_disasm_iter(handle, &code, &size, &address, insn)) {
                    benchmark::DoNotOptimize(insn->op_str);
                    ++instructions;
                } else {
                    // After a failure all three must move together, or the addresses would no
                    // longer match the code.
                    ++code, --size, ++address;
                }
            }
        }
    }
    cs_free(insn, 1);
    cs_close(&handle);
    Report(state, instructions);
}

// Keeps ns per instruction of each benchmark for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    // Records the times first, then hands the runs to the base class, which prints the usual
    // table.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Runs that ended in an error may lack this counter and are then left out of the map.
            const auto found = run.counters.find("ns/insn");
            // The counter holds seconds per instruction once the run is finished.
            if (found != run.counters.end())
                nsPerInstruction[run.run_name.function_name] = 1e9 * found->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Keyed by the bare function name, without suffixes such as the minimum time, so main can look
    // it up by the registered name.
    std::map<std::string, double> nsPerInstruction;
};

}  // namespace

int main(int argc, char** argv) {
    // Must come before the arguments are counted: it removes the flags it recognises from argv,
    // leaving the directory and the DLL names.
    benchmark::Initialize(&argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s dir name.dll... [benchmark flags]\n", argv[0]);
        return 2;
    }
    for (int a = 2; a < argc; ++a) {
        CodeSection section;
        if (!ReadCodeSection(std::string(argv[1]) + "/" + argv[a], section)) {
            std::fprintf(stderr, "no .text in %s/%s\n", argv[1], argv[a]);
            return 2;
        }
        // The size is taken before the move on the next line empties the section.
        gCorpusBytes += section.bytes.size();
        gCorpus.push_back(std::move(section));
    }
    std::printf("corpus: %zu sections, %llu bytes\n", gCorpus.size(), (unsigned long long)gCorpusBytes);

    // The registered names must equal the keys used for the ratios below.
    benchmark::RegisterBenchmark("OurWholeLine", OurWholeLine)->Unit(benchmark::kMillisecond)->MinTime(2.0);
    benchmark::RegisterBenchmark("ZydisDecodeAndFormat", ZydisDecodeAndFormat)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
    benchmark::RegisterBenchmark("CapstoneDisasm", CapstoneDisasm)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Indexing yields 0 for a benchmark that was filtered out or failed, and the test below then
    // skips the ratios instead of dividing by zero.
    const double ours = reporter.nsPerInstruction["OurWholeLine"];
    const double zydis = reporter.nsPerInstruction["ZydisDecodeAndFormat"];
    const double capstone = reporter.nsPerInstruction["CapstoneDisasm"];
    if (ours > 0 && zydis > 0 && capstone > 0) {
        std::printf("ns per instruction: ours %.1f, Zydis %.1f, Capstone %.1f\n", ours, zydis, capstone);
        // Below 1 means ours is faster: 10 ns against 50 ns for Zydis gives 0.200, within the
        // goal.
        std::printf("ratio ours / Zydis %.3f (goal at most 0.25), ours / Capstone %.3f\n", ours / zydis,
                    ours / capstone);
    }
    benchmark::Shutdown();
    return 0;
}
