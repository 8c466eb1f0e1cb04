/*
 * Turns the gathered facts of a crash into the lines of the "Cause" section, and holds the helpers
 * that bring such facts into printable form. WriteCause writes nothing when no fact is set;
 * otherwise the heading comes first and the known facts follow in a fixed order, so several can
 * stand together. FitTypeName, AccessKindName and ReadCauseText keep no state and write no lines,
 * so they can run while the facts are still being gathered.
 */
#include "report/Cause.h"

#include <cstring>

#include "base/ReportFormat.h"
#include "base/TextFormat.h"

namespace zkexhand {

namespace {

bool Has(const char* text) {
    return text != nullptr && text[0] != '\0';
}

// Has to name every fact that WriteCause can open a line with: one missing here would lose its
// section when it is the only fact. what and thrownAt are left out because they are printed only
// beneath a thrown type.
bool HasAnything(const CauseFacts& f) {
    return f.abortCalled || Has(f.thrownType) || Has(f.assertion) || f.access != nullptr ||
           f.noModule != NoModuleEntry::None || f.heapCorrupted || f.invalidParameter || f.pureCall ||
           f.hungThread != 0;
}

const char* OrEmpty(const char* text) {
    return text != nullptr ? text : "";
}

void WriteNoModule(LineWriter& writer, const CauseFacts& f) {
    const char* how = f.noModule == NoModuleEntry::BadCall   ? kNoModuleBadCall
                      : f.noModule == NoModuleEntry::BadJump ? kNoModuleBadJump
                                                             : kNoModuleRanThere;
    char lead[160];
    FormatText(lead, sizeof(lead), "    the code at %08X is in no module: %s", f.noModuleAddress, how);
    if (f.calledFrom == nullptr) {
        writer.Print("%s\r\n", lead);
        return;
    }
    // Both sizes count a terminator, so the joined text always fits.
    char withCall[sizeof(lead) + sizeof(kCalledFromPrefix)];
    FormatText(withCall, sizeof(withCall), "%s%s", lead, kCalledFromPrefix);
    WriteCodePlaceLine(writer, withCall, *f.calledFrom);
}

}  // namespace

void WriteCause(LineWriter& writer, const CauseFacts& f) {
    if (!HasAnything(f)) return;
    WriteCauseHeading(writer);
    if (f.abortCalled) writer.Write("    abort() was called\r\n");
    if (Has(f.thrownType)) {
        writer.Print("    C++ exception: %s\r\n", f.thrownType);
        if (Has(f.what)) writer.Print("    what(): %s\r\n", f.what);
        if (f.thrownAt != nullptr) WriteCodePlaceLine(writer, "    thrown at ", *f.thrownAt);
    }
    if (Has(f.assertion)) {
        writer.Print("    assertion failed: %s (%s:%u)\r\n", f.assertion, OrEmpty(f.assertionFile),
                     f.assertionLine);
    }
    if (f.access != nullptr) writer.Print("    %s of address %08X\r\n", f.access, f.accessAddress);
    if (f.noModule != NoModuleEntry::None) WriteNoModule(writer, f);
    if (f.heapCorrupted) writer.Write("    the heap manager found its heap corrupted\r\n");
    if (f.invalidParameter) {
        // One known text is enough for the long form; OrEmpty keeps a null from reaching %s for
        // the others.
        if (Has(f.parameterExpression) || Has(f.parameterFunction) || Has(f.parameterFile)) {
            writer.Print("    invalid parameter: %s in %s (%s:%u)\r\n", OrEmpty(f.parameterExpression),
                         OrEmpty(f.parameterFunction), OrEmpty(f.parameterFile), f.parameterLine);
        } else {
            writer.Write("    invalid parameter passed to the C runtime\r\n");
        }
    }
    if (f.pureCall) writer.Write("    pure virtual function call\r\n");
    if (f.hungThread != 0) {
        char hang[96];
        FormatText(hang, sizeof(hang), kHangFormat, f.hungThread, f.hungSeconds);
        writer.Print("    %s\r\n", hang);
    }
}

void FitTypeName(const char* name, bool cut, char (&line)[kCauseTypeCapacity]) {
    const size_t length = std::strlen(name);
    // A name of 511 characters still fits whole. A cut name gets the mark even when it is short,
    // since its end is unknown.
    if (!cut && length < sizeof(line)) {
        std::memcpy(line, name, length + 1);
        return;
    }
    // The mark's size includes its terminator: 512 - 10 leaves 502 characters of the name, and the
    // mark fills the rest exactly.
    constexpr size_t kKept = sizeof(line) - sizeof(kCutTypeNameMark);
    const size_t kept = length < kKept ? length : kKept;
    std::memcpy(line, name, kept);
    std::memcpy(line + kept, kCutTypeNameMark, sizeof(kCutTypeNameMark));
}

void WriteCauseHeading(LineWriter& writer) {
    writer.Write(kCauseOpening.text);
}

const char* AccessKindName(uint32_t kind, uint32_t touched, uint32_t faultAddress) {
    // Must come before the read test: kind 0 with both addresses 00000010 is an execution, not a
    // read.
    if (kind == 8 || touched == faultAddress) return "execution";
    if (kind == 0) return "read";
    if (kind == 1) return "write";
    return nullptr;
}

bool ReadCauseText(const ProcessMemory& memory, uint32_t address, bool wide,
                   char (&text)[kCauseTextCapacity]) {
    const size_t unit = wide ? 2 : 1;
    uint8_t bytes[(kCauseTextCapacity - 1) * 2];
    // Counts whole units, so an odd last byte of wide text is dropped: 7 bytes give 3 units. At
    // most 256 come back, which leaves room for the terminator.
    const size_t got = memory.Read(address, bytes, (kCauseTextCapacity - 1) * unit) / unit;
    size_t length = 0;
    for (; length < got; ++length) {
        const uint32_t c =
            wide ? static_cast<uint32_t>(bytes[2 * length] | bytes[2 * length + 1] << 8) : bytes[length];
        if (c == 0) break;
        text[length] = c < 0x20 || c == 0x7F || (wide && c >= 0x80) ? '?' : static_cast<char>(c);
    }
    // Set even when nothing was read, so a caller that ignores the result still has a valid, empty
    // text.
    text[length] = '\0';
    return length != 0;
}

}  // namespace zkexhand
