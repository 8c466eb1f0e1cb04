/*
 * Checks the opcode tables from two sides. The first two tests read the tables directly: one
 * compares the names they hold with the lists in this file, the other checks that the index
 * functions give each map and opcode a place of its own. The last test goes through the decoder
 * instead, turning each case's hex text into bytes, decoding one instruction with DecodeAt and
 * comparing the whole line with the one ExpectedLine builds. A new mnemonic in the tables
 * therefore needs an entry in a list here, unless a prefix row also holds it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>

#include "DecodeLine.h"
#include "disasm/OpcodeTable.h"

using namespace zkexhand;

namespace {

// Every mnemonic the tables may hold; "cwde", "jecxz" and the "d" forms are made by the decoder.
const char* const kVocabulary[] = {
    "???",     "aaa",       "aad",     "aam",     "aas",    "adc",     "add",     "and",     "arpl",
    "bound",   "bsf",       "bsr",     "bswap",   "bt",     "btc",     "btr",     "bts",     "call",
    "cbw",     "clc",       "cld",     "cli",     "clts",   "cmc",     "cmp",     "cmpsb",   "cmpsw",
    "cmpxchg", "cmpxchg8b", "cpuid",   "cs:",     "cwd",    "daa",     "das",     "dec",     "div",
    "ds:",     "enter",     "es:",     "f2xm1",   "fabs",   "fadd",    "faddp",   "fbld",    "fbstp",
    "fchs",    "fclex",     "fcom",    "fcomp",   "fcompp", "fcos",    "fdecstp", "fdisi",   "fdiv",
    "fdivp",   "fdivr",     "fdivrp",  "feni",    "ffree",  "fiadd",   "ficom",   "ficomp",  "fidiv",
    "fidivr",  "fild",      "fimul",   "fincstp", "finit",  "fist",    "fistp",   "fisub",   "fisubr",
    "fld",     "fld1",      "fldcw",   "fldenv",  "fldl2e", "fldl2t",  "fldlg2",  "fldln2",  "fldpi",
    "fldz",    "fmul",      "fmulp",   "fnop",    "fpatan", "fprem",   "fprem1",  "fptan",   "frndint",
    "frstor",  "fs:",       "fsave",   "fscale",  "fsetpm", "fsin",    "fsincos", "fsqrt",   "fst",
    "fstcw",   "fstenv",    "fstp",    "fstsw",   "fsub",   "fsubp",   "fsubr",   "fsubrp",  "ftst",
    "fucom",   "fucomp",    "fucompp", "fxam",    "fxch",   "fxtract", "fyl2x",   "fyl2xp1", "gs:",
    "hlt",     "idiv",      "imul",    "in",      "inc",    "insb",    "insw",    "int",     "into",
    "iret",    "ja",        "jb",      "jbe",     "jcxz",   "je",      "jg",      "jge",     "jl",
    "jle",     "jmp",       "jnb",     "jnbe",    "jne",    "jnl",     "jnle",    "jno",     "jnp",
    "jns",     "jnz",       "jo",      "jp",      "jpe",    "jpo",     "js",      "jz",      "lahf",
    "lar",     "lds",       "lea",     "leave",   "les",    "lfs",     "lgdt",    "lgs",     "lidt",
    "lldt",    "lmsw",      "loadall", "lock",    "lodsb",  "lodsw",   "loop",    "loope",   "loopne",
    "lsl",     "lss",       "ltr",     "mov",     "movsb",  "movsw",   "movsx",   "movzx",   "mul",
    "neg",     "nop",       "not",     "or",      "out",    "outsb",   "outsw",   "pop",     "popa",
    "popf",    "push",      "pusha",   "pushf",   "rcl",    "rcr",     "rdmsr",   "rdtsc",   "rep ",
    "repne ",  "ret",       "retf",    "rol",     "ror",    "rsm",     "sahf",    "sar",     "sbb",
    "scasb",   "scasw",     "seta",    "setb",    "setbe",  "sete",    "setge",   "setl",    "setle",
    "setnb",   "setne",     "setnle",  "setno",   "setnp",  "setns",   "seto",    "setp",    "sets",
    "sgdt",    "shl",       "shld",    "shr",     "shrd",   "sidt",    "sldt",    "smsw",    "ss:",
    "stc",     "std",       "sti",     "stosb",   "stosw",  "str",     "sub",     "test",    "verr",
    "verw",    "wait",      "wrmsr",   "xadd",    "xchg",   "xlat",    "xor",
};

// The names the later maps added: the two-byte opcodes after the 486, the FPU's P6 and SSE3
// forms, and every name of the mandatory-prefix rows and 3DNow!, by family.
const char* const kLaterVocabulary[] = {
    // two-byte map and its groups
    "clac",
    "clflush",
    "clzero",
    "cmovb",
    "cmovbe",
    "cmovl",
    "cmovle",
    "cmovnb",
    "cmovnbe",
    "cmovnl",
    "cmovnle",
    "cmovno",
    "cmovnp",
    "cmovns",
    "cmovnz",
    "cmovo",
    "cmovp",
    "cmovs",
    "cmovz",
    "encls",
    "enclu",
    "endbr32",
    "endbr64",
    "femms",
    "fxrstor",
    "fxsave",
    "invd",
    "invlpg",
    "ldmxcsr",
    "lfence",
    "mfence",
    "monitor",
    "monitorx",
    "movnti",
    "mwait",
    "mwaitx",
    "prefetch",
    "prefetchnta",
    "prefetcht0",
    "prefetcht1",
    "prefetcht2",
    "prefetchw",
    "rdpmc",
    "rdpru",
    "rdrand",
    "rdseed",
    "rdtscp",
    "sfence",
    "stac",
    "stmxcsr",
    "swapgs",
    "sysenter",
    "sysexit",
    "ud0",
    "ud1",
    "ud2",
    "vmfunc",
    "wbinvd",
    "xend",
    "xgetbv",
    "xrstor",
    "xsave",
    "xsaveopt",
    "xsetbv",
    "xtest",
    // FPU
    "fcmovb",
    "fcmovbe",
    "fcmove",
    "fcmovnb",
    "fcmovnbe",
    "fcmovne",
    "fcmovnu",
    "fcmovu",
    "fcomi",
    "fcomip",
    "fisttp",
    "fucomi",
    "fucomip",
    // reached through the rows by reg or by mod: the shifts by an immediate, movhlps, movlhps
    "movhlps",
    "movlhps",
    "pslldq",
    "psrldq",
};

// Collects names from the opcode, extension and group tables into one set, takes the prefix-row
// names out of both sides, then compares in both directions. A set is enough because many opcodes
// may share a name; only its presence counts, not where or how often it occurs.
TEST(OpcodeTable, HoldsExactlyTheMnemonicVocabulary) {
    std::set<std::string> held;
    for (size_t i = 0; i < kOpcodeEntries; ++i) {
        const OpcodeEntry& entry = OpcodeTable(static_cast<uint32_t>(i));
        // The stored length must agree with the text, trailing space included: "rep " counts as 4,
        // not 3. The check also covers unnamed entries, so their mnemonic must be an empty string
        // and not null.
        EXPECT_EQ(entry.mnemonicLength, std::string(entry.mnemonic).size());
        if (entry.mnemonicLength != 0) held.insert(entry.mnemonic);
    }
    for (uint32_t row = 0; row < kExtensionRows; ++row) {
        // Goes in without a length check, unlike the entries above, so an empty slot puts "" into
        // the set; the erase further down takes it out again.
        for (uint32_t column = 0; column < 8; ++column) held.insert(ExtensionTable(row, column).mnemonic);
    }
    for (uint32_t row = 0; row < kGroupRows; ++row) {
        for (uint32_t reg = 0; reg < 8; ++reg) held.insert(GroupMnemonics(row, reg));
    }
    // The mnemonic-prefix rows and 3DNow! hold names of their own, which the other tests decode.
    std::set<std::string> rowNames;
    for (uint32_t i = 0; i < kOpcodeEntries; ++i) {
        for (uint32_t column = 0; column < 4; ++column) {
            // A null pointer means that this opcode has no entry in this prefix column, so it must
            // be tested before the name is read.
            if (const OpcodeEntry* entry = PrefixTable(i, column)) rowNames.insert(entry->mnemonic);
        }
    }
    held.erase("");
    // The same names must leave both sets. A name found in a prefix row as well as in a main table
    // would otherwise remain on one side only and be reported as a difference.
    for (const std::string& name : rowNames) held.erase(name);
    std::set<std::string> vocabulary(std::begin(kVocabulary), std::end(kVocabulary));
    vocabulary.insert(std::begin(kLaterVocabulary), std::end(kLaterVocabulary));
    for (const std::string& name : rowNames) vocabulary.erase(name);
    std::vector<std::string> onlyHeld, onlyListed;
    // set_difference needs sorted ranges, which std::set provides. Two separate differences,
    // rather than one comparison of the sets, make a failure print just the stray names and show
    // which side they came from.
    std::set_difference(held.begin(), held.end(), vocabulary.begin(), vocabulary.end(),
                        std::back_inserter(onlyHeld));
    std::set_difference(vocabulary.begin(), vocabulary.end(), held.begin(), held.end(),
                        std::back_inserter(onlyListed));
    // A table name that is in neither list ends up here; a listed name that no table holds any
    // more ends up in onlyListed.
    EXPECT_EQ(onlyHeld, std::vector<std::string>{});
    EXPECT_EQ(onlyListed, std::vector<std::string>{});
}

// Puts the index of every map and opcode pair into a set, where two pairs with the same index
// would collapse into one. Having kOpcodeEntries distinct values with kOpcodeEntries - 1 as the
// largest proves that the indexes fill the table from 0 without a gap or an overlap.
TEST(OpcodeTable, GivesEveryOpcodeOfEachMapItsOwnEntry) {
    std::set<uint32_t> reached;
    for (uint32_t map = kMapOneByte; map <= kMap0F3A; ++map) {
        for (uint32_t opcode = 0; opcode < 256; ++opcode)
            reached.insert(OpcodeIndex(static_cast<OpcodeMap>(map), static_cast<uint8_t>(opcode)));
    }
    EXPECT_EQ(reached.size(), kOpcodeEntries);
    EXPECT_EQ(*reached.rbegin(), kOpcodeEntries - 1);
    // Fixes the place of the two-byte map for a sample opcode: 256 + 127 = 383, just as if the map
    // began right after 256 one-byte entries.
    EXPECT_EQ(TwoByteIndex(0x7F), 256u + 0x7F);
}

// One decoding and the line expected from it. An initializer_list only refers to its elements, so
// cases belong in a static array like the one below, whose elements live as long as it does.
struct TableCase {
    const char* bytes;
    // May be less than the number of bytes given: 0F 38 10 C1 expects 3, so C1 must be neither
    // consumed nor shown in the hex column.
    uint32_t length;  // of the first instruction
    // Columns count from 0, with the mnemonic at 26 and the operands normally at 34. The nine
    // letters of cmpxchg8b end at column 34, so after one space its operand starts at 36 - 26 = 10
    // characters from the mnemonic's start.
    std::initializer_list<Piece> pieces;
};

// Invalid opcodes, group slots and FPU register forms, decoded at 00401000.
const TableCase kTableCases[] = {
    {"0F D0", 2, {{26, "???"}}},
    {"0F 04", 2, {{26, "???"}}},
    {"0F 38 10 C1", 3, {{26, "???"}}},  // 0F 38 10 is pblendvb with 66 only
    {"0F A6 C1", 3, {{26, "cmpxchg"}, {34, "cl,al"}}},
    {"82", 1, {{26, "???"}}},
    {"F6 C8", 2, {{26, "???"}}},
    {"F6 C1 01", 3, {{26, "test"}, {34, "cl,0x1"}}},
    {"F7 45 08 00 01 00 00", 7, {{26, "test"}, {34, "dword ptr [ebp+0x8],0x100"}}},
    {"FF 7D 08", 3, {{26, "???"}}},
    {"FF 15 00 10 40 00", 6, {{26, "call"}, {34, "dword ptr [00401000]"}}},
    {"FF 2D 00 10 40 00", 6, {{26, "jmp"}, {34, "fword ptr [00401000]"}}},
    {"FE D0", 2, {{26, "???"}, {34, "al"}}},
    {"C0 F0 04", 3, {{26, "???"}, {34, "al,0x4"}}},
    {"D1 E0", 2, {{26, "shl"}, {34, "eax,1"}}},
    {"D3 F8", 2, {{26, "sar"}, {34, "eax,cl"}}},
    {"80 7D 08 00", 4, {{26, "cmp"}, {34, "byte ptr [ebp+0x8],0x0"}}},
    {"83 C4 F8", 3, {{26, "add"}, {34, "esp,0xf8"}}},
    {"C6 C8 05", 3, {{26, "mov"}, {34, "al,0x5"}}},
    {"8F 45 08", 3, {{26, "pop"}, {34, "[ebp+0x8]"}}},
    {"0F C7 08", 3, {{26, "cmpxchg8b"}, {36, "qword ptr [eax]"}}},
    {"0F BA 20 03", 4, {{26, "bt"}, {34, "word ptr [eax],0x3"}}},
    {"0F 00 D8", 3, {{26, "ltr"}, {34, "eax"}}},
    {"D9 D5", 2, {{26, "fnop"}}},
    {"DE DB", 2, {{26, "fcompp"}}},
    {"DB E5", 2, {{26, "???"}}},
    {"DB E8", 2, {{26, "fucomi"}, {34, "st,st(0)"}}},
    {"DB E3", 2, {{26, "finit"}}},
    {"DA E9", 2, {{26, "fucompp"}}},
    {"DA EC", 2, {{26, "fucompp"}}},
    {"D9 0D 00 10 40 00", 6, {{26, "???"}}},
    {"DC E9", 2, {{26, "fsubr"}, {34, "st(1),st"}}},
    {"DE F9", 2, {{26, "fdivrp"}, {34, "st(1),st"}}},
    {"D8 C1", 2, {{26, "fadd"}, {34, "st,st(1)"}}},
    {"D9 C9", 2, {{26, "fxch"}, {34, "st(1)"}}},
    {"DF C1", 2, {{26, "ffree"}, {34, "st(1)"}}},
    {"D9 FE", 2, {{26, "fsin"}}},
    {"0F AB C8", 3, {{26, "bts"}, {34, "eax,ecx"}}},
    {"0F A3 C8", 3, {{26, "bt"}, {34, "eax,ecx"}}},
    {"0F B3 C8", 3, {{26, "btr"}, {34, "eax,ecx"}}},
    {"0F BB C8", 3, {{26, "btc"}, {34, "eax,ecx"}}},
    {"0F A0", 2, {{26, "push"}, {34, "fs"}}},
    {"0F A1", 2, {{26, "pop"}, {34, "fs"}}},
    {"0F A8", 2, {{26, "push"}, {34, "gs"}}},
    {"0F A9", 2, {{26, "pop"}, {34, "gs"}}},
    {"0F C8", 2, {{26, "bswap"}, {34, "eax"}}},
    {"0F CF", 2, {{26, "bswap"}, {34, "edi"}}},
    {"0F A2", 2, {{26, "cpuid"}}},
    {"0F 31", 2, {{26, "rdtsc"}}},
    {"70 FE", 2, {{26, "jo"}, {34, "00401000"}}},
    {"7F FE", 2, {{26, "jg"}, {34, "00401000"}}},
    {"0F 8F FA FF FF FF", 6, {{26, "jnle"}, {34, "00401000"}}},
    {"0F 97 C0", 3, {{26, "seta"}, {34, "al"}}},
    {"63 C8", 2, {{26, "arpl"}, {34, "eax,ecx"}}},
};

TEST(OpcodeTable, DecodesInvalidOpcodesGroupSlotsAndFpuForms) {
    for (const TableCase& c : kTableCases) {
        SCOPED_TRACE(c.bytes);
        const std::vector<uint8_t> all = ParseBytes(c.bytes);
        // The address matters for relative jumps, whose target counts from the end of the
        // instruction: 70 FE gives 00401000 + 2 - 2 = 00401000, and the six-byte 0F 8F form with
        // displacement -6 arrives at the same place.
        const DecodedLine decoded = DecodeAt(0x00401000, all);
        EXPECT_TRUE(decoded.ok);
        EXPECT_EQ(decoded.length, c.length);
        // The hex column shows only the bytes of the instruction, so the rest is cut off before
        // the line is built. The min keeps the end iterator inside the vector if a case states a
        // length greater than its byte count.
        const std::vector<uint8_t> used(all.begin(), all.begin() + std::min<size_t>(c.length, all.size()));
        EXPECT_EQ(decoded.text, ExpectedLine(0x00401000, used, c.pieces));
    }
}

}  // namespace
