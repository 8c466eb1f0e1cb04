/*
 * Reads the module list of a report into body->modules, up to an empty line or the end.
 * ReadModules takes one module line through ReadModuleLine, then the optional PDB line, version
 * line and notes that belong to it, in that order, before it appends the entry. A line that fits
 * none of these is tried as the next module and fails the section if it is not one.
 */
#include "base/Hex.h"
#include "reader/BodySections.h"
#include "reader/LineMatch.h"

namespace zkexhand::sections {

namespace {

std::string_view TrimRight(std::string_view text) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// "%08X  %08X  %-16s  %-40s  %s": base, size, code id, debug id ("-" when none), path; or
// "%08X  ?  %s" when the headers could not be read.
bool ReadModuleLine(std::string_view text, ModuleEntry* module) {
    LineMatch m(text);
    if (!m.Hex8(&module->base) || !m.Literal("  ")) return false;
    // The short form keeps base and path; headersRead stays unset, which makes ReadModules skip
    // the PDB and version steps.
    if (m.Literal("?  ")) {
        module->path = std::string(m.Rest());
        return !module->path.empty();
    }
    if (!m.Hex8(&module->size) || !m.Literal("  ")) return false;
    const std::string_view rest = m.Rest();
    constexpr size_t kCodeWidth = 16, kDebugWidth = 40;
    // The columns take 16 + 2 + 40 + 2 = 60 characters, so the path starts at 60 and the line must
    // be longer than that. An id wider than its column shifts the gaps and is refused.
    if (rest.size() <= kCodeWidth + 2 + kDebugWidth + 2 || rest.substr(kCodeWidth, 2) != "  " ||
        rest.substr(kCodeWidth + 2 + kDebugWidth, 2) != "  ")
        return false;
    const std::string_view code = TrimRight(rest.substr(0, kCodeWidth));
    const std::string_view debug = TrimRight(rest.substr(kCodeWidth + 2, kDebugWidth));
    // At least nine characters: eight upper-case hex digits, then one or more in lower case.
    if (code.size() < 9 || !IsHexText(code.substr(0, 8), HexLetters::Upper) ||
        !IsHexText(code.substr(8), HexLetters::Lower))
        return false;
    if (debug != "-" && (debug.size() < 33 || !IsHexText(debug, HexLetters::Upper))) return false;
    module->headersRead = true;
    module->codeId = std::string(code);
    if (debug != "-") module->debugId = std::string(debug);
    module->path = std::string(rest.substr(kCodeWidth + 2 + kDebugWidth + 2));
    return !module->path.empty() && module->path[0] != ' ';
}

// "    Version %u.%u.%u.%u": the digits after "Version ".
bool ReadVersionNumber(std::string_view line, std::string* version) {
    LineMatch m(line);
    uint32_t part = 0;
    if (!m.Literal("    Version ")) return false;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && !m.Literal(".")) return false;
        if (!m.Literal("0") && !m.Decimal(5, &part)) return false;
    }
    if (!m.End()) return false;
    *version = std::string(line.substr(12));
    return true;
}

}  // namespace

bool ReadModules(BodyCursor& in, ReportBody* body) {
    body->hasModules = true;
    while (!in.AtEnd() && !in.Line().empty()) {
        bool cut = false;
        if (!TakeCut(in, "modules", body, &cut)) return false;
        if (cut || in.AtEnd() || in.Line().empty()) continue;
        ModuleEntry module;
        if (!ReadModuleLine(in.Line(), &module)) return in.Fail("module line expected");
        // Equal bases are refused as well, so the finished list is strictly ascending.
        if (!body->modules.empty() && module.base <= body->modules.back().base)
            return in.Fail("modules follow in rising base order");
        in.Next();
        static const std::string_view kPdb = "    PDB ";
        if (module.headersRead && !in.AtEnd() && StartsWith(in.Line(), kPdb) &&
            in.Line().size() > kPdb.size()) {
            module.pdb = std::string(in.Line().substr(kPdb.size()));
            in.Next();
        }
        if (module.headersRead && !in.AtEnd() && ReadVersionNumber(in.Line(), &module.version)) in.Next();
        while (TakeNote(in, &module.notes)) {
        }
        body->modules.push_back(std::move(module));
    }
    return true;
}

}  // namespace zkexhand::sections
