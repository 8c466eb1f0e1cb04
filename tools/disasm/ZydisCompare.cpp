// Peer check of the decoder against Zydis over real 32-bit code.
//
// Zydis's instruction boundaries drive a linear sweep over the .text section of each DLL
// named on the command line; at every boundary our decoder decodes the same bytes. Every
// instruction that Zydis places in the sets of our tables (8086 to 486 and x87, the later
// two-byte opcodes, MMX, 3DNow!, SSE to SSE4.2, AES, PCLMULQDQ, SHA) must get the same length
// and, through the naming table below, the same mnemonic, unless it falls in one of the known
// classes; VEX and EVEX instructions the same length, and the same mnemonic unless ours is
// the fixed text "avx". The check fails on a difference outside the classes, on a class that
// no longer occurs and on a naming pair that is never used, so both lists stay true. It also
// prints how many of all of Zydis's instructions we show as "???" (0.279 % of Wine's and
// 14.929 % of the libvips DLL's before the two- and three-byte maps were filled in).
//
// Usage: DisasmZydisCompare [--list] [--skip-missing] [--with file.dll]... dir [name.dll...]
// (without names: every .dll of dir in name order, skipping those without a .text section;
// --with adds one more DLL by path, swept after those of dir)
// (--list prints the line of each unexplained case and Zydis's names of our "???";
// --skip-missing passes over files without a .text section instead of failing)

#include <Zydis/Zydis.h>
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "CodeSections.h"
#include "disasm/DecodeInstruction.h"

using namespace zkexhand;

namespace {

// Our mnemonic and Zydis's spelling of the same instruction.
struct NamePair {
    const char* ours;
    const char* zydis;
    const char* why;
};

const NamePair kNamePairs[] = {
    {"ja", "jnbe", "short jumps 70-7F use the names jz, jnz, ja, jpe, jpo, jge, jg"},
    {"jpe", "jp", "short jumps 70-7F use the names jz, jnz, ja, jpe, jpo, jge, jg"},
    {"jpo", "jnp", "short jumps 70-7F use the names jz, jnz, ja, jpe, jpo, jge, jg"},
    {"jge", "jnl", "short jumps 70-7F use the names jz, jnz, ja, jpe, jpo, jge, jg"},
    {"jg", "jnle", "short jumps 70-7F use the names jz, jnz, ja, jpe, jpo, jge, jg"},
    {"je", "jz", "near jumps 0F 80-8F use je and jne"},
    {"jne", "jnz", "near jumps 0F 80-8F use je and jne"},
    {"sete", "setz", "the set instructions use mixed names"},
    {"setne", "setnz", "the set instructions use mixed names"},
    {"seta", "setnbe", "the set instructions use mixed names"},
    {"setge", "setnl", "the set instructions use mixed names"},
    {"int", "int3", "CC is int with the operand 3; Zydis spells int3"},
    {"wait", "fwait", "9B is wait; Zydis spells fwait"},
    {"retf", "ret", "CA and CB are retf; Zydis spells ret with a far branch"},
    {"fstenv", "fnstenv", "the FPU control instructions carry no n"},
    {"fstcw", "fnstcw", "the FPU control instructions carry no n"},
    {"fclex", "fnclex", "the FPU control instructions carry no n"},
    {"finit", "fninit", "the FPU control instructions carry no n"},
    {"fsave", "fnsave", "the FPU control instructions carry no n"},
    {"fstsw", "fnstsw", "the FPU control instructions carry no n"},
};

struct Decoded {
    const uint8_t* bytes;
    size_t left;
    const ZydisDecodedInstruction* zydis;
    uint32_t ourLength;
    bool ourFit;
    std::string ourMnemonic;
    std::string zydisMnemonic;
};

bool IsLegacyPrefix(uint8_t b) {
    return b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65 || b == 0x66 ||
           b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3;
}

// Offset of the first byte after the legacy prefixes.
size_t OpcodeOffset(const Decoded& d) {
    size_t at = 0;
    while (at < d.zydis->length && IsLegacyPrefix(d.bytes[at])) ++at;
    return at;
}

bool HasPrefix(const Decoded& d, uint8_t prefix) {
    for (size_t at = 0; at < OpcodeOffset(d); ++at) {
        if (d.bytes[at] == prefix) return true;
    }
    return false;
}

uint8_t Opcode(const Decoded& d, size_t k = 0) {
    const size_t at = OpcodeOffset(d) + k;
    return at < d.left ? d.bytes[at] : 0;
}

// A known difference: which instructions it covers and the rule of our tables behind it.
struct KnownClass {
    const char* name;
    const char* rule;
    bool (*matches)(const Decoded&);
};

bool IsPair(const std::string& a, const std::string& b, const char* x, const char* y) {
    return (a == x && b == y) || (a == y && b == x);
}

// Rules of our tables that differ from the published opcode map on purpose. Other such rules
// (the address-size displacement of E8, E9 and 0F 80-8F after 66, the other "???" group
// slots) never occur in this corpus; the unit tests cover them.
const KnownClass kKnownClasses[] = {
    {"DC and DE register forms: fsub(p)/fsubr(p) and fdiv(p)/fdivr(p) by the reg field",
     "in the DC and DE register forms reg 4 is fsub(p), 5 fsubr(p), 6 fdiv(p), 7 fdivr(p), as in the memory "
     "forms",
     [](const Decoded& d) {
         const uint8_t modRm = Opcode(d, 1);
         if ((Opcode(d) != 0xDC && Opcode(d) != 0xDE) || modRm < 0xE0 || d.ourLength != d.zydis->length)
             return false;
         const std::string& a = d.ourMnemonic;
         const std::string& b = d.zydisMnemonic;
         return IsPair(a, b, "fsub", "fsubr") || IsPair(a, b, "fdiv", "fdivr") ||
                IsPair(a, b, "fsubp", "fsubrp") || IsPair(a, b, "fdivp", "fdivrp");
     }},
    {"82, D6 and F1 are ??? of one byte", "82 (the alias of 80), salc and int1 are invalid one-byte opcodes",
     [](const Decoded& d) {
         const uint8_t first = Opcode(d);
         return (first == 0x82 || first == 0xD6 || first == 0xF1) && d.ourMnemonic == "???" &&
                d.ourLength == OpcodeOffset(d) + 1;
     }},
    {"group slots ???: C0-D3 /6 and F6 /1",
     "the slots of sal (shl's alias) and of F6 /1 (test's alias) are ???",
     [](const Decoded& d) {
         const uint8_t first = Opcode(d);
         const uint8_t reg = (Opcode(d, 1) >> 3) & 7;
         const bool shift = (first == 0xC0 || first == 0xC1 || (first >= 0xD0 && first <= 0xD3)) && reg == 6;
         return (shift || (first == 0xF6 && reg == 1)) && d.ourMnemonic == "???";
     }},
    {"EVEX forms carry the VEX name",
     "an EVEX instruction prints its VEX mnemonic, without Zydis's element size",
     [](const Decoded& d) {
         if (d.zydis->encoding != ZYDIS_INSTRUCTION_ENCODING_EVEX || d.ourLength != d.zydis->length)
             return false;
         const std::string& z = d.zydisMnemonic;
         if (z.compare(0, d.ourMnemonic.size(), d.ourMnemonic) != 0) return false;
         const std::string rest = z.substr(d.ourMnemonic.size());
         return rest == "32" || rest == "64" || rest == "d" || rest == "q";
     }},
};

bool InScope(const ZydisDecodedInstruction& instruction) {
    switch (instruction.meta.isa_set) {
        case ZYDIS_ISA_SET_I86:
        case ZYDIS_ISA_SET_I186:
        case ZYDIS_ISA_SET_I286PROTECTED:
        case ZYDIS_ISA_SET_I286REAL:
        case ZYDIS_ISA_SET_I386:
        case ZYDIS_ISA_SET_I486:
        case ZYDIS_ISA_SET_I486REAL:
        case ZYDIS_ISA_SET_X87:
        // the later sets of the two- and three-byte maps
        case ZYDIS_ISA_SET_PENTIUMREAL:
        case ZYDIS_ISA_SET_PPRO:
        case ZYDIS_ISA_SET_CMOV:
        case ZYDIS_ISA_SET_FCMOV:
        case ZYDIS_ISA_SET_FAT_NOP:
        case ZYDIS_ISA_SET_PREFETCH_NOP:
        case ZYDIS_ISA_SET_PAUSE:
        case ZYDIS_ISA_SET_CET:
        case ZYDIS_ISA_SET_POPCNT:
        case ZYDIS_ISA_SET_LZCNT:
        case ZYDIS_ISA_SET_BMI1:
        case ZYDIS_ISA_SET_MOVBE:
        case ZYDIS_ISA_SET_CLFSH:
        case ZYDIS_ISA_SET_FXSAVE:
        case ZYDIS_ISA_SET_XSAVE:
        case ZYDIS_ISA_SET_XSAVEOPT:
        case ZYDIS_ISA_SET_RDRAND:
        case ZYDIS_ISA_SET_RDSEED:
        case ZYDIS_ISA_SET_RDTSCP:
        case ZYDIS_ISA_SET_RDPMC:
        case ZYDIS_ISA_SET_MONITOR:
        case ZYDIS_ISA_SET_SMAP:
        case ZYDIS_ISA_SET_PENTIUMMMX:
        case ZYDIS_ISA_SET_AMD3DNOW:
        case ZYDIS_ISA_SET_SSE:
        case ZYDIS_ISA_SET_SSE_PREFETCH:
        case ZYDIS_ISA_SET_SSEMXCSR:
        case ZYDIS_ISA_SET_SSE2:
        case ZYDIS_ISA_SET_SSE2MMX:
        case ZYDIS_ISA_SET_SSE3:
        case ZYDIS_ISA_SET_SSE3X87:
        case ZYDIS_ISA_SET_SSSE3:
        case ZYDIS_ISA_SET_SSSE3MMX:
        case ZYDIS_ISA_SET_SSE4:
        case ZYDIS_ISA_SET_SSE42:
        case ZYDIS_ISA_SET_AES:
        case ZYDIS_ISA_SET_PCLMULQDQ:
        case ZYDIS_ISA_SET_SHA:
            return true;
        default:
            break;
    }
    switch (instruction.mnemonic) {
        case ZYDIS_MNEMONIC_CPUID:
        case ZYDIS_MNEMONIC_RDTSC:
        case ZYDIS_MNEMONIC_RDMSR:
        case ZYDIS_MNEMONIC_WRMSR:
        case ZYDIS_MNEMONIC_RSM:
        case ZYDIS_MNEMONIC_CMPXCHG8B:
            return true;
        default:
            return false;
    }
}

// VEX and EVEX forms: their length is checked, and their mnemonic where the tables name it.
bool IsVex(const ZydisDecodedInstruction& instruction) {
    return instruction.encoding == ZYDIS_INSTRUCTION_ENCODING_VEX ||
           instruction.encoding == ZYDIS_INSTRUCTION_ENCODING_EVEX;
}

// The mnemonic of our line: the first word after the bytes that is no prefix.
std::string OurMnemonic(const char* line, uint32_t shownBytes) {
    const char* at = line + 9 + 2 * shownBytes;
    for (int word = 0; word < 20; ++word) {
        while (*at == ' ') ++at;
        const char* end = at;
        while (*end != '\0' && *end != ' ') ++end;
        std::string token(at, end);
        if (token != "lock" && token != "rep" && token != "repne") return token;
        at = end;
    }
    return "";
}

bool IsGroupOpcode(uint8_t first, uint8_t second) {
    if (first == 0x0F) return second == 0x00 || second == 0x01 || second == 0xBA || second == 0xC7;
    return (first >= 0x80 && first <= 0x83) || first == 0xC0 || first == 0xC1 ||
           (first >= 0xD0 && first <= 0xD3) || (first >= 0xD8 && first <= 0xDF) || first == 0xF6 ||
           first == 0xF7 || first == 0xFE || first == 0xFF;
}

// The opcode, its reg field where that selects the instruction, both mnemonics and how the
// lengths compare: one line per kind of unexplained difference.
std::string Key(const Decoded& d) {
    const uint8_t first = Opcode(d);
    const uint8_t second = Opcode(d, 1);
    char opcode[32];
    if (first == 0x0F)
        std::snprintf(opcode, sizeof(opcode), "0f %02x", second);
    else
        std::snprintf(opcode, sizeof(opcode), "%02x", first);
    if (IsGroupOpcode(first, second)) {
        const uint8_t modRm = Opcode(d, first == 0x0F ? 2 : 1);
        std::snprintf(opcode + std::strlen(opcode), 16, " /%d%s", (modRm >> 3) & 7,
                      modRm >= 0xC0 ? " reg" : "");
    }
    char text[200];
    const char* relation = d.ourLength == d.zydis->length ? "=" : d.ourLength < d.zydis->length ? "<" : ">";
    std::snprintf(text, sizeof(text), "%s%s ours %s, zydis %s, length ours %s zydis%s",
                  HasPrefix(d, 0x66) ? "66 " : "", opcode, d.ourMnemonic.c_str(), d.zydisMnemonic.c_str(),
                  relation, d.ourFit ? "" : " (no fit)");
    return text;
}

// Every *.dll of dir, in name order, so the sweep is the same on every run.
std::vector<std::string> DllsIn(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dll") == 0) names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

int main(int argc, char** argv) {
    bool list = false;
    bool skipMissing = false;
    std::vector<std::string> positional;
    std::vector<std::string> extraPaths;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--list") == 0)
            list = true;
        else if (std::strcmp(argv[i], "--skip-missing") == 0)
            skipMissing = true;
        else if (std::strcmp(argv[i], "--with") == 0 && i + 1 < argc)
            extraPaths.push_back(argv[++i]);
        else
            positional.push_back(argv[i]);
    }
    if (positional.empty()) {
        std::fprintf(stderr, "usage: %s [--list] [--skip-missing] [--with file.dll]... dir [name.dll...]\n",
                     argv[0]);
        return 2;
    }
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);

    uint64_t bytesSwept = 0, zydisInstructions = 0, zydisFailures = 0, outOfScope = 0, compared = 0,
             agreed = 0;
    uint64_t unexplained = 0;
    uint64_t vexCompared = 0, vexFixed = 0;
    std::map<std::string, uint64_t> fixedKinds;
    uint64_t unknown = 0;  // Zydis's instructions that our decoder shows as ???
    std::map<std::string, uint64_t> unknownKinds;
    std::vector<uint64_t> classCounts(sizeof(kKnownClasses) / sizeof(kKnownClasses[0]));
    std::vector<uint64_t> pairCounts(sizeof(kNamePairs) / sizeof(kNamePairs[0]));
    std::map<std::string, uint64_t> unexplainedKinds;
    char text[kDecodeTextSize];
    int sections = 0;

    const std::string& dir = positional[0];
    std::vector<std::string> names(positional.begin() + 1, positional.end());
    bool skipMissingInDir = skipMissing;
    if (names.empty()) names = DllsIn(dir), skipMissingInDir = true;
    std::vector<std::string> paths;
    for (const std::string& name : names) paths.push_back(dir + "/" + name);
    const size_t dirPaths = paths.size();
    paths.insert(paths.end(), extraPaths.begin(), extraPaths.end());
    int skipped = 0;
    for (size_t p = 0; p < paths.size(); ++p) {
        CodeSection section;
        if (!ReadCodeSection(paths[p], section)) {
            ++skipped;
            if (list) std::fprintf(stderr, "no .text in %s\n", paths[p].c_str());
            if (p < dirPaths ? skipMissingInDir : skipMissing) continue;
            std::fprintf(stderr, "no .text in %s\n", paths[p].c_str());
            return 2;
        }
        ++sections;
        const size_t size = section.bytes.size();
        bytesSwept += size;
        size_t at = 0;
        while (at < size) {
            const uint8_t* bytes = section.bytes.data() + at;
            const size_t left = size - at;
            ZydisDecodedInstruction instruction;
            if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, nullptr, bytes, left, &instruction))) {
                ++zydisFailures;
                ++at;
                continue;
            }
            ++zydisInstructions;
            DecodeWindow window{section.address + static_cast<uint32_t>(at), static_cast<uint32_t>(left), 0};
            uint32_t address = 0, length = 0;
            const uint32_t available =
                left < kMaxInstructionBytes ? static_cast<uint32_t>(left) : kMaxInstructionBytes;
            Decoded d{bytes, left, &instruction, 0, false, "", ZydisMnemonicGetString(instruction.mnemonic)};
            d.ourFit = DecodeInstruction(window, bytes, available, text, address, length);
            d.ourLength = length;
            d.ourMnemonic = OurMnemonic(text, length < available ? length : available);
            if (d.ourMnemonic == "???") {
                ++unknown;
                ++unknownKinds[d.zydisMnemonic];
            }
            const bool vex = IsVex(instruction);
            if (!vex && !InScope(instruction)) {
                ++outOfScope;
                at += instruction.length;
                continue;
            }
            ++compared;

            bool sameName = d.ourMnemonic == d.zydisMnemonic;
            if (vex) {
                ++vexCompared;
                // An AVX opcode the tables do not name prints a fixed text; its length must still agree.
                if (d.ourMnemonic == "avx") {
                    ++vexFixed;
                    ++fixedKinds[d.zydisMnemonic];
                    sameName = true;
                }
            }
            for (size_t n = 0; !sameName && n < pairCounts.size(); ++n) {
                if (d.ourMnemonic == kNamePairs[n].ours && d.zydisMnemonic == kNamePairs[n].zydis) {
                    sameName = true;
                    ++pairCounts[n];
                }
            }
            if (d.ourFit && length == instruction.length && sameName) {
                ++agreed;
            } else {
                size_t c = 0;
                while (c < classCounts.size() && !kKnownClasses[c].matches(d)) ++c;
                if (c < classCounts.size()) {
                    ++classCounts[c];
                } else {
                    ++unexplained;
                    ++unexplainedKinds[Key(d)];
                    if (list) std::printf("  %s: %s\n", section.name.c_str(), text);
                }
            }
            at += instruction.length;
        }
    }

    std::printf("skipped %d files without a .text section\n", skipped);
    std::printf(
        "swept %d sections, %llu bytes; Zydis: %llu instructions, %llu undecodable bytes, %llu outside the "
        "sets\n",
        sections, (unsigned long long)bytesSwept, (unsigned long long)zydisInstructions,
        (unsigned long long)zydisFailures, (unsigned long long)outOfScope);
    std::printf("compared %llu, agreed %llu (%.3f%%)\n", (unsigned long long)compared,
                (unsigned long long)agreed, compared ? 100.0 * agreed / compared : 0.0);
    std::printf("VEX and EVEX: %llu compared, %llu of them shown with the fixed text avx\n",
                (unsigned long long)vexCompared, (unsigned long long)vexFixed);
    std::printf("??? on %llu of Zydis's %llu instructions (%.3f%%)\n", (unsigned long long)unknown,
                (unsigned long long)zydisInstructions,
                zydisInstructions ? 100.0 * unknown / zydisInstructions : 0.0);
    if (list) {
        for (const auto& kind : fixedKinds)
            std::printf("  %10llu  avx for Zydis's %s\n", (unsigned long long)kind.second,
                        kind.first.c_str());
        for (const auto& kind : unknownKinds)
            std::printf("  %10llu  ??? for Zydis's %s\n", (unsigned long long)kind.second,
                        kind.first.c_str());
    }
    bool ok = unexplained == 0;
    std::printf("known difference classes:\n");
    for (size_t c = 0; c < classCounts.size(); ++c) {
        std::printf("  %10llu  %s (%s)\n", (unsigned long long)classCounts[c], kKnownClasses[c].name,
                    kKnownClasses[c].rule);
        if (classCounts[c] == 0) {
            std::printf("FAIL: class no longer occurs: %s\n", kKnownClasses[c].name);
            ok = false;
        }
    }
    std::printf("naming differences:\n");
    for (size_t p = 0; p < pairCounts.size(); ++p) {
        std::printf("  %10llu  %s = %s (%s)\n", (unsigned long long)pairCounts[p], kNamePairs[p].ours,
                    kNamePairs[p].zydis, kNamePairs[p].why);
        if (pairCounts[p] == 0) {
            std::printf("FAIL: naming pair never used: %s = %s\n", kNamePairs[p].ours, kNamePairs[p].zydis);
            ok = false;
        }
    }
    if (unexplained != 0) {
        std::printf("FAIL: %llu unexplained differences:\n", (unsigned long long)unexplained);
        for (const auto& kind : unexplainedKinds)
            std::printf("  %10llu  %s\n", (unsigned long long)kind.second, kind.first.c_str());
    }
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
