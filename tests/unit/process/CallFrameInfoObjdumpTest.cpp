// The reader against the toolchain's own objdump: every row of every FDE of real .eh_frame
// sections (the toolchain's runtime DLLs), as objdump's decoded frame table shows it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image/PeLayout.h"
#include "process/CallFrameInfo.h"

using namespace zkexhand;

namespace {

// An image laid out as the loader lays it out: headers and sections at their RVAs.
class ImageMemory : public ProcessMemory {
  public:
    // The PE headers are found as the loader finds them: the word at kDosNewHeaderOffset leads to
    // the signature, whose 4 bytes are skipped to reach the file header, with the optional header
    // straight after it.
    explicit ImageMemory(const std::vector<uint8_t>& file) {
        uint32_t nt = 0;
        std::memcpy(&nt, &file.at(kDosNewHeaderOffset), 4);
        PeFileHeader header;
        std::memcpy(&header, &file.at(nt + 4), sizeof(header));
        PeOptionalHeader32 optional;
        std::memcpy(&optional, &file.at(nt + 4 + sizeof(header)), sizeof(optional));
        base_ = optional.ImageBase;
        // Zero-filled first, so whatever a section has in memory beyond its raw data reads as
        // zeros.
        bytes_.assign(optional.SizeOfImage, 0);
        std::memcpy(bytes_.data(), file.data(), optional.SizeOfHeaders);
        // The section table starts after the optional header's stated size, not after
        // sizeof(optional), since the header may be larger than the struct.
        const uint32_t table = nt + 4 + static_cast<uint32_t>(sizeof(header)) + header.SizeOfOptionalHeader;
        for (uint32_t i = 0; i < header.NumberOfSections; ++i) {
            PeSectionHeader s;
            std::memcpy(&s, &file.at(table + i * sizeof(s)), sizeof(s));
            // Raw data is padded to the file alignment and may be longer than the section, or
            // absent. With VirtualSize 0x1234 and SizeOfRawData 0x1400, 0x1234 bytes are copied; a
            // section with no raw data copies none.
            const uint32_t n = s.SizeOfRawData < s.VirtualSize ? s.SizeOfRawData : s.VirtualSize;
            if (n != 0) std::memcpy(&bytes_.at(s.VirtualAddress), &file.at(s.PointerToRawData), n);
        }
    }
    uint32_t Base() const { return base_; }
    // Returns how many bytes were copied: fewer than asked when the range runs off the image's
    // end, 0 when it starts outside. The lower bound is tested first so that the subtraction
    // cannot wrap.
    size_t Read(uint32_t address, void* buffer, size_t size) const override {
        if (address < base_ || address - base_ >= bytes_.size()) return 0;
        const size_t offset = address - base_;
        // Compares with what is left rather than adding offset and size, which could overflow.
        const size_t n = size < bytes_.size() - offset ? size : bytes_.size() - offset;
        std::memcpy(buffer, bytes_.data() + offset, n);
        return n;
    }
    bool IsWritable(uint32_t, size_t) const override { return false; }

  private:
    uint32_t base_ = 0;
    std::vector<uint8_t> bytes_;
};

// Returns an empty string when the pipe cannot be opened. The caller then compares no rows, which
// shows only in the totals checked at the end of the test.
std::string RunObjdump(const std::string& path) {
    const std::string command = std::string(ZKE_MINGW_OBJDUMP) + " --dwarf=frames-interp '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// "ra" is the heading of objdump's return address column and shares its number with eip, so lookup
// by name accepts both.
const std::map<std::string, uint32_t> kRegisterNames = {
    {"eax", kCfiEax}, {"ecx", kCfiEcx}, {"edx", kCfiEdx}, {"ebx", kCfiEbx}, {"esp", kCfiEsp},
    {"ebp", kCfiEbp}, {"esi", kCfiEsi}, {"edi", kCfiEdi}, {"ra", kCfiEip},  {"eip", kCfiEip},
};

// objdump's text for a rule: "u" for a register at its initial rule, "c-8" saved at CFA-8,
// "v+4" the value CFA+4, "exp"/"vexp", "s" same value, a register name.
std::string RuleText(const CfiRule& rule) {
    char text[32];
    switch (rule.kind) {
        case CfiRuleKind::Same:
            return "u";
        case CfiRuleKind::Undefined:
            return "u";
        case CfiRuleKind::Offset:
            // The sign is always printed, so offset -8 gives "c-8" and 0 gives "c+0".
            std::snprintf(text, sizeof(text), "c%+d", rule.offset);
            return text;
        case CfiRuleKind::ValOffset:
            std::snprintf(text, sizeof(text), "v%+d", rule.offset);
            return text;
        case CfiRuleKind::Expression:
            return "exp";
        case CfiRuleKind::ValExpression:
            return "vexp";
        case CfiRuleKind::Register:
            for (const auto& [name, reg] : kRegisterNames) {
                // Two names map to kCfiEip; a rule that names that register must print as "eip".
                if (reg == rule.reg && name != "ra") return name;
            }
            return "?";
    }
    return "?";
}

// The CFA has its own notation: register 4 with offset 8 is "esp+8", and a computed CFA is plain
// "exp" where a register's column would say "vexp". The temporary rule serves only to look up the
// register's name.
std::string CfaText(const CfiRule& cfa) {
    if (cfa.kind == CfiRuleKind::ValExpression) return "exp";
    std::string text = RuleText(CfiRule{CfiRuleKind::Register, cfa.reg, 0, 0, 0});
    char offset[16];
    std::snprintf(offset, sizeof(offset), "%+d", cfa.offset);
    return text + offset;
}

// Summed over all the DLLs; expressions counts objdump's cells, the CFA's included, not the
// reader's rules.
struct Totals {
    int fdes = 0;
    int rows = 0;
    int expressions = 0;
};

// Walks objdump's table; every row's CFA and every column must match what the reader finds
// at the row's address.
void CompareWithObjdump(const std::string& path, Totals* totals) {
    std::ifstream in(path, std::ios::binary);
    // A failed ASSERT leaves only this function, so the test still goes on to the next DLL.
    ASSERT_TRUE(in) << path;
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ImageMemory memory(file);
    CfiSection section{};
    ASSERT_TRUE(FindCallFrameSection(memory, memory.Base(), &section)) << path;

    std::istringstream table(RunObjdump(path));
    std::string line;
    bool inEhFrame = false, inFde = false;
    std::vector<std::string> columns;
    int failures = 0;
    // Stops after 20 mismatches in one DLL, so a systematic error does not flood the log.
    while (std::getline(table, line) && failures < 20) {
        // Sections under any other heading are skipped, because the reader was given .eh_frame.
        if (line.find("Contents of the ") == 0) inEhFrame = line.find(".eh_frame") != std::string::npos;
        if (!inEhFrame) continue;
        std::istringstream words(line);
        std::vector<std::string> w((std::istream_iterator<std::string>(words)),
                                   std::istream_iterator<std::string>());
        if (w.size() >= 4 && w[3] == "FDE") {
            inFde = true;
            ++totals->fdes;
            continue;
        }
        // A CIE's own rows belong to no code address, so they are passed over until the next FDE.
        if (w.size() >= 4 && w[3] == "CIE") inFde = false;
        if (!inFde || w.empty()) continue;
        if (w[0] == "LOC") {
            // "LOC CFA ebx ra" leaves {ebx, ra}; each row below it then has four words, and lines
            // with another count are not rows.
            columns.assign(w.begin() + 2, w.end());
            continue;
        }
        if (w.size() != columns.size() + 2) continue;
        // Used as it stands: the image sits at its preferred base, the one objdump's addresses are
        // built on.
        const uint32_t loc = static_cast<uint32_t>(std::stoul(w[0], nullptr, 16));
        CfiRow row;
        ++totals->rows;
        if (!FindCallFrameRow(memory, section, loc, &row)) {
            ADD_FAILURE() << path << ": no row at " << w[0];
            ++failures;
            continue;
        }
        std::string seen = CfaText(row.cfa);
        std::string expected = w[1];
        for (size_t i = 0; i < columns.size(); ++i) {
            // A column with a name missing from the map throws, so an unknown register cannot pass
            // unnoticed.
            const uint32_t reg = kRegisterNames.at(columns[i]);
            seen += " " + RuleText(row.registers[reg]);
            expected += " " + w[i + 2];
            if (w[i + 2].find("exp") != std::string::npos) ++totals->expressions;
        }
        // Registers that objdump shows no column for keep their initial rule throughout.
        for (uint32_t reg = 0; reg < kCfiRegisterCount; ++reg) {
            // esp is exempt from the check. Any other register without a column but with a rule
            // adds " extra:" and its number, text that the expected string never has, so the row
            // fails.
            bool shown = reg == kCfiEsp;
            for (const std::string& c : columns) shown = shown || kRegisterNames.at(c) == reg;
            if (!shown && RuleText(row.registers[reg]) != "u") seen += " extra:" + std::to_string(reg);
        }
        if (w[1] == "exp") ++totals->expressions;
        if (seen != expected) {
            ADD_FAILURE() << path << " at " << w[0] << ": objdump " << expected << ", reader " << seen;
            ++failures;
        }
    }
}

}  // namespace

TEST(CallFrameInfo, AgreesWithObjdumpOnEveryRowOfTheRuntimeDlls) {
    Totals totals;
    std::istringstream paths(ZKE_MINGW_RUNTIME_DLLS);
    std::string path;
    // The build passes the DLLs as one string, separated by '|'.
    while (std::getline(paths, path, '|')) {
        SCOPED_TRACE(path);
        CompareWithObjdump(path, &totals);
    }
    // Guards against a table that silently parsed to nothing.
    EXPECT_GT(totals.fdes, 1000);
    EXPECT_GT(totals.rows, 10000);
    std::printf("FDEs %d, rows %d, expression rules %d\n", totals.fdes, totals.rows, totals.expressions);
}
