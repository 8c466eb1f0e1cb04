#include "disasm/OpcodeTable.h"

namespace zkexhand {

// The tables are written as text, an entry a line: the mnemonic and the template in the
// notation "b* M, r8" (items in order, separated by blanks; "*" after an item decodes the
// ModRM byte after it, "," appends a comma; the last item ends the template). A constexpr
// pass turns the text into the template pool at compile time, storing equal templates
// once; a malformed template, an unknown tag or an argument out of range stops the build.

namespace {

struct EntryText {
    const char* mnemonic;
    const char* operands;
};

// Not constexpr on purpose: reaching it during constant evaluation is a compile error.
void MalformedTemplate() {}

struct TagCode {
    const char* tag;
    uint8_t code;
    bool takesArgument;
};

// r8 with an argument is kActR8Fixed; the parser picks it.
constexpr TagCode kTags[] = {
    {"far", kActFar, false},       {"asz", kActAsz, false},      {"AL", kActAl, false},
    {"dw", kActDw, true},          {"ACC", kActAcc, false},      {"r8o", kActR8Opcode, false},
    {"r8", kActR8, false},         {"b", kActByte, false},       {"chr", kActChar, true},
    {"cr", kActCr, false},         {"d", kActDword, false},      {"d32", kActDword32, false},
    {"fpu", kActFpu, false},       {"p", kActPointer, false},    {"grp", kActGroup, true},
    {"ext", kActExt, true},        {"i8", kActImm8, false},      {"stn", kActStN, false},
    {"stn_st", kActStNSt, false},  {"iv", kActImmV, false},      {"i16", kActImm16, false},
    {"Mk", kActModRmSized, false}, {"M", kActModRm, false},      {"nil", kActNil, false},
    {"mo", kActMemOffset, false},  {"esc", kActEsc, false},      {"osz", kActOsz, false},
    {"q", kActQword, false},       {"relv", kActRelV, false},    {"rel8", kActRel8, false},
    {"pfx", kActPrefix, false},    {"seg", kActSegment, false},  {"sro", kActSregOpcode, false},
    {"sr", kActSreg, false},       {"st_stn", kActStStN, false}, {"strd", kActString, false},
    {"t", kActTbyte, false},       {"h8", kActHex8, false},      {"v", kActVword, false},
    {"rvo", kActRvOpcode, false},  {"rv", kActRv, false},        {"w", kActWord, false},
    {"r16", kActR16, true},
};

constexpr bool IsHandOver(uint8_t action) {
    return action == kActAsz || action == kActOsz || action == kActEsc || action == kActSegment ||
           action == kActPrefix || action == kActFpu || action == kActExt;
}

constexpr bool SameText(const char* a, size_t length, const char* b) {
    for (size_t i = 0; i < length; ++i) {
        if (b[i] != a[i]) return false;
    }
    return b[length] == '\0';
}

constexpr size_t TextLength(const char* text) {
    size_t length = 0;
    while (text[length] != '\0') ++length;
    return length;
}

constexpr size_t kMaxTemplateBytes = 8;

struct ParsedTemplate {
    uint8_t bytes[kMaxTemplateBytes] = {};
    size_t size = 0;
};

constexpr uint8_t ArgumentLimit(uint8_t action) {
    switch (action) {
        case kActGroup:
            return kGroupRows;
        case kActExt:
            return kExtensionRows;
        case kActR8Fixed:
        case kActR16:
            return 8;
        case kActDw:
            return 6;
        default:
            return 255;
    }
}

constexpr ParsedTemplate ParseTemplate(const char* text) {
    ParsedTemplate parsed;
    size_t at = 0;
    size_t lastItem = 0;
    bool lastTakesSeparator = true;
    while (text[at] != '\0') {
        while (text[at] == ' ') ++at;
        const size_t tagStart = at;
        while (text[at] != '\0' && text[at] != ' ' && text[at] != '(' && text[at] != '*' && text[at] != ',')
            ++at;
        const size_t tagLength = at - tagStart;
        const TagCode* tag = nullptr;
        for (const TagCode& candidate : kTags) {
            if (SameText(text + tagStart, tagLength, candidate.tag)) tag = &candidate;
        }
        if (tag == nullptr || parsed.size + 2 > kMaxTemplateBytes) MalformedTemplate();
        uint8_t action = tag->code;
        bool hasArgument = false;
        uint32_t argument = 0;
        if (text[at] == '(') {
            ++at;
            hasArgument = true;
            if (text[at] == '\'') {
                argument = static_cast<uint8_t>(text[at + 1]);
                if (text[at + 2] != '\'') MalformedTemplate();
                at += 3;
            } else {
                if (text[at] < '0' || text[at] > '9') MalformedTemplate();
                while (text[at] >= '0' && text[at] <= '9') argument = argument * 10 + (text[at++] - '0');
            }
            if (text[at] != ')') MalformedTemplate();
            ++at;
        }
        if (action == kActR8 && hasArgument) action = kActR8Fixed;
        const bool needsArgument = tag->takesArgument || action == kActR8Fixed;
        if (hasArgument != needsArgument || argument >= ArgumentLimit(action)) MalformedTemplate();
        uint8_t separator = kSeparatorNone;
        if (text[at] == '*')
            separator = kSeparatorModRm, ++at;
        else if (text[at] == ',')
            separator = kSeparatorComma, ++at;
        if (text[at] != '\0' && text[at] != ' ') MalformedTemplate();
        lastItem = parsed.size;
        lastTakesSeparator = !IsHandOver(action);
        parsed.bytes[parsed.size++] = static_cast<uint8_t>(action | separator);
        if (hasArgument) parsed.bytes[parsed.size++] = static_cast<uint8_t>(argument);
        while (text[at] == ' ') ++at;
    }
    if (parsed.size == 0 || (parsed.bytes[lastItem] & kSeparatorMask) != kSeparatorNone) MalformedTemplate();
    // A hand-over item keeps separator 00: the decoder leaves the template at it.
    if (lastTakesSeparator) parsed.bytes[lastItem] |= kSeparatorEnd;
    return parsed;
}

// clang-format off

// One-byte opcodes 00-FF. An empty mnemonic is produced by the template.
constexpr EntryText kOneByteText[] = {
    // 00-0F
    {"add",    "b* M, r8"},
    {"add",    "v* M, rv"},
    {"add",    "b* r8, M"},
    {"add",    "v* rv, M"},
    {"add",    "AL, i8"},
    {"add",    "ACC, iv"},
    {"push",   "sro"},
    {"pop",    "sro"},
    {"or",     "b* M, r8"},
    {"or",     "v* M, rv"},
    {"or",     "b* r8, M"},
    {"or",     "v* rv, M"},
    {"or",     "AL, i8"},
    {"or",     "ACC, iv"},
    {"push",   "sro"},
    {"",       "esc"},
    // 10-1F
    {"adc",    "b* M, r8"},
    {"adc",    "v* M, rv"},
    {"adc",    "b* r8, M"},
    {"adc",    "v* rv, M"},
    {"adc",    "AL, i8"},
    {"adc",    "ACC, iv"},
    {"push",   "sro"},
    {"pop",    "sro"},
    {"sbb",    "b* M, r8"},
    {"sbb",    "v* M, rv"},
    {"sbb",    "b* r8, M"},
    {"sbb",    "v* rv, M"},
    {"sbb",    "AL, i8"},
    {"sbb",    "ACC, iv"},
    {"push",   "sro"},
    {"pop",    "sro"},
    // 20-2F
    {"and",    "b* M, r8"},
    {"and",    "v* M, rv"},
    {"and",    "b* r8, M"},
    {"and",    "v* rv, M"},
    {"and",    "AL, i8"},
    {"and",    "ACC, iv"},
    {"es:",    "seg"},
    {"daa",    "nil"},
    {"sub",    "b* M, r8"},
    {"sub",    "v* M, rv"},
    {"sub",    "b* r8, M"},
    {"sub",    "v* rv, M"},
    {"sub",    "AL, i8"},
    {"sub",    "ACC, iv"},
    {"cs:",    "seg"},
    {"das",    "nil"},
    // 30-3F
    {"xor",    "b* M, r8"},
    {"xor",    "v* M, rv"},
    {"xor",    "b* r8, M"},
    {"xor",    "v* rv, M"},
    {"xor",    "AL, i8"},
    {"xor",    "ACC, iv"},
    {"ss:",    "seg"},
    {"aaa",    "nil"},
    {"cmp",    "b* M, r8"},
    {"cmp",    "v* M, rv"},
    {"cmp",    "b* r8, M"},
    {"cmp",    "v* rv, M"},
    {"cmp",    "AL, i8"},
    {"cmp",    "ACC, iv"},
    {"ds:",    "seg"},
    {"aas",    "nil"},
    // 40-4F
    {"inc",    "rvo"},
    {"inc",    "rvo"},
    {"inc",    "rvo"},
    {"inc",    "rvo"},
    {"inc",    "rvo"},
    {"inc",    "rvo"},
    {"inc",    "rvo"},
    {"inc",    "rvo"},
    {"dec",    "rvo"},
    {"dec",    "rvo"},
    {"dec",    "rvo"},
    {"dec",    "rvo"},
    {"dec",    "rvo"},
    {"dec",    "rvo"},
    {"dec",    "rvo"},
    {"dec",    "rvo"},
    // 50-5F
    {"push",   "rvo"},
    {"push",   "rvo"},
    {"push",   "rvo"},
    {"push",   "rvo"},
    {"push",   "rvo"},
    {"push",   "rvo"},
    {"push",   "rvo"},
    {"push",   "rvo"},
    {"pop",    "rvo"},
    {"pop",    "rvo"},
    {"pop",    "rvo"},
    {"pop",    "rvo"},
    {"pop",    "rvo"},
    {"pop",    "rvo"},
    {"pop",    "rvo"},
    {"pop",    "rvo"},
    // 60-6F
    {"pusha",  "dw(5)"},
    {"popa",   "dw(4)"},
    {"bound",  "v* rv, M"},
    {"arpl",   "v* M, rv"},
    {"fs:",    "seg"},
    {"gs:",    "seg"},
    {"",       "osz"},
    {"",       "asz"},
    {"push",   "iv"},
    {"imul",   "v* rv, M, iv"},
    {"push",   "i8"},
    {"imul",   "v* rv, M, i8"},
    {"insb",   "nil"},
    {"insw",   "dw(3)"},
    {"outsb",  "nil"},
    {"outsw",  "dw(4)"},
    // 70-7F
    {"jo",     "rel8"},
    {"jno",    "rel8"},
    {"jb",     "rel8"},
    {"jnb",    "rel8"},
    {"jz",     "rel8"},
    {"jnz",    "rel8"},
    {"jbe",    "rel8"},
    {"ja",     "rel8"},
    {"js",     "rel8"},
    {"jns",    "rel8"},
    {"jpe",    "rel8"},
    {"jpo",    "rel8"},
    {"jl",     "rel8"},
    {"jge",    "rel8"},
    {"jle",    "rel8"},
    {"jg",     "rel8"},
    // 80-8F
    {"",       "b* grp(0) Mk, i8"},
    {"",       "v* grp(0) Mk, iv"},
    {"???",    "nil"},
    {"",       "v* grp(0) Mk, i8"},
    {"test",   "b* M, r8"},
    {"test",   "v* M, rv"},
    {"xchg",   "b* M, r8"},
    {"xchg",   "v* M, rv"},
    {"mov",    "b* M, r8"},
    {"mov",    "v* M, rv"},
    {"mov",    "b* r8, M"},
    {"mov",    "v* rv, M"},
    {"mov",    "w* M, sr"},
    {"lea",    "v* rv, M"},
    {"mov",    "w* sr, M"},
    {"pop",    "v* M"},
    // 90-9F
    {"nop",    "nil"},
    {"xchg",   "ACC, rvo"},
    {"xchg",   "ACC, rvo"},
    {"xchg",   "ACC, rvo"},
    {"xchg",   "ACC, rvo"},
    {"xchg",   "ACC, rvo"},
    {"xchg",   "ACC, rvo"},
    {"xchg",   "ACC, rvo"},
    {"cbw",    "dw(0)"},
    {"cwd",    "dw(1)"},
    {"call",   "far"},
    {"wait",   "nil"},
    {"pushf",  "dw(5)"},
    {"popf",   "dw(4)"},
    {"sahf",   "nil"},
    {"lahf",   "nil"},
    // A0-AF
    {"mov",    "AL, mo"},
    {"mov",    "ACC, mo"},
    {"mov",    "mo, AL"},
    {"mov",    "mo, ACC"},
    {"movsb",  "strd"},
    {"movsw",  "strd"},
    {"cmpsb",  "strd"},
    {"cmpsw",  "strd"},
    {"test",   "AL, i8"},
    {"test",   "ACC, iv"},
    {"stosb",  "strd"},
    {"stosw",  "strd"},
    {"lodsb",  "strd"},
    {"lodsw",  "strd"},
    {"scasb",  "strd"},
    {"scasw",  "strd"},
    // B0-BF
    {"mov",    "r8o, i8"},
    {"mov",    "r8o, i8"},
    {"mov",    "r8o, i8"},
    {"mov",    "r8o, i8"},
    {"mov",    "r8o, i8"},
    {"mov",    "r8o, i8"},
    {"mov",    "r8o, i8"},
    {"mov",    "r8o, i8"},
    {"mov",    "rvo, iv"},
    {"mov",    "rvo, iv"},
    {"mov",    "rvo, iv"},
    {"mov",    "rvo, iv"},
    {"mov",    "rvo, iv"},
    {"mov",    "rvo, iv"},
    {"mov",    "rvo, iv"},
    {"mov",    "rvo, iv"},
    // C0-CF
    {"",       "b* grp(1) Mk, i8"},
    {"",       "v* grp(1) Mk, i8"},
    {"ret",    "i16"},
    {"ret",    "nil"},
    {"les",    "p* rv, M"},
    {"lds",    "p* rv, M"},
    {"mov",    "b* Mk, i8"},
    {"mov",    "v* Mk, iv"},
    {"enter",  "i16, i8"},
    {"leave",  "nil"},
    {"retf",   "i16"},
    {"retf",   "nil"},
    {"int",    "chr('3')"},
    {"int",    "h8"},
    {"into",   "nil"},
    {"iret",   "dw(4)"},
    // D0-DF
    {"",       "b* grp(1) Mk, chr('1')"},
    {"",       "v* grp(1) Mk, chr('1')"},
    {"",       "b* grp(1) Mk, r8(1)"},
    {"",       "v* grp(1) Mk, r8(1)"},
    {"aam",    "i8"},
    {"aad",    "i8"},
    {"???",    "nil"},
    {"xlat",   "nil"},
    {"",       "nil* fpu"},
    {"",       "nil* fpu"},
    {"",       "nil* fpu"},
    {"",       "nil* fpu"},
    {"",       "nil* fpu"},
    {"",       "nil* fpu"},
    {"",       "nil* fpu"},
    {"",       "nil* fpu"},
    // E0-EF
    {"loopne", "rel8"},
    {"loope",  "rel8"},
    {"loop",   "rel8"},
    {"jcxz",   "rel8"},
    {"in",     "AL, h8"},
    {"in",     "ACC, h8"},
    {"out",    "h8, AL"},
    {"out",    "h8, ACC"},
    {"call",   "relv"},
    {"jmp",    "relv"},
    {"jmp",    "far"},
    {"jmp",    "rel8"},
    {"in",     "AL, r16(2)"},
    {"in",     "ACC, r16(2)"},
    {"out",    "r16(2), AL"},
    {"out",    "r16(2), ACC"},
    // F0-FF
    {"lock",   "pfx"},
    {"???",    "nil"},
    {"repne ", "pfx"},
    {"rep ",   "pfx"},
    {"hlt",    "nil"},
    {"cmc",    "nil"},
    {"",       "b* ext(20)"},
    {"",       "v* ext(21)"},
    {"clc",    "nil"},
    {"stc",    "nil"},
    {"cli",    "nil"},
    {"sti",    "nil"},
    {"cld",    "nil"},
    {"std",    "nil"},
    {"",       "b* grp(2) Mk"},
    {"",       "v* ext(22)"},
};
static_assert(sizeof(kOneByteText) / sizeof(kOneByteText[0]) == 256, "one entry per first byte");

// Second bytes of 0F s, in the order of their compressed index 256-355 (TwoByteIndex).
constexpr EntryText kTwoByteText[] = {
    // 00-06
    {"",          "w* grp(3) Mk"},
    {"",          "nil* ext(23)"},
    {"lar",       "v* rv, M"},
    {"lsl",       "v* rv, M"},
    {"???",       "nil"},
    {"loadall",   "nil"},
    {"clts",      "nil"},
    // 20-26
    {"mov",       "d32* M, cr"},
    {"mov",       "d32* M, cr"},
    {"mov",       "d32* cr, M"},
    {"mov",       "d32* cr, M"},
    {"mov",       "d32* M, cr"},
    {"???",       "nil"},
    {"mov",       "d32* cr, M"},
    // 30-32
    {"wrmsr",     "nil"},
    {"rdtsc",     "nil"},
    {"rdmsr",     "nil"},
    // entries 273 and 274, reached by no second byte
    {"???",       "nil"},
    {"???",       "nil"},
    // 7F
    {"???",       "nil"},
    // 80-8F
    {"jo",        "relv"},
    {"jno",       "relv"},
    {"jb",        "relv"},
    {"jnb",       "relv"},
    {"je",        "relv"},
    {"jne",       "relv"},
    {"jbe",       "relv"},
    {"jnbe",      "relv"},
    {"js",        "relv"},
    {"jns",       "relv"},
    {"jp",        "relv"},
    {"jnp",       "relv"},
    {"jl",        "relv"},
    {"jnl",       "relv"},
    {"jle",       "relv"},
    {"jnle",      "relv"},
    // 90-9F
    {"seto",      "b* Mk"},
    {"setno",     "b* Mk"},
    {"setb",      "b* Mk"},
    {"setnb",     "b* Mk"},
    {"sete",      "b* Mk"},
    {"setne",     "b* Mk"},
    {"setbe",     "b* Mk"},
    {"seta",      "b* Mk"},
    {"sets",      "b* Mk"},
    {"setns",     "b* Mk"},
    {"setp",      "b* Mk"},
    {"setnp",     "b* Mk"},
    {"setl",      "b* Mk"},
    {"setge",     "b* Mk"},
    {"setle",     "b* Mk"},
    {"setnle",    "b* Mk"},
    // A0-AF
    {"push",      "sro"},
    {"pop",       "sro"},
    {"cpuid",     "nil"},
    {"bt",        "v* M, rv"},
    {"shld",      "v* M, rv, i8"},
    {"shld",      "v* M, rv, r8(1)"},
    {"cmpxchg",   "b* M, r8"},
    {"cmpxchg",   "v* M, rv"},
    {"push",      "sro"},
    {"pop",       "sro"},
    {"rsm",       "nil"},
    {"bts",       "v* M, rv"},
    {"shrd",      "v* M, rv, i8"},
    {"shrd",      "v* M, rv, r8(1)"},
    {"???",       "nil"},
    {"imul",      "v* rv, M"},
    // B0-BF
    {"???",       "nil"},
    {"???",       "nil"},
    {"lss",       "p* rv, M"},
    {"btr",       "v* M, rv"},
    {"lfs",       "p* rv, M"},
    {"lgs",       "p* rv, M"},
    {"movzx",     "b* rv, Mk"},
    {"movzx",     "w* rv, Mk"},
    {"???",       "nil"},
    {"???",       "nil"},
    {"",          "w* grp(4) Mk, i8"},
    {"btc",       "v* M, rv"},
    {"bsf",       "v* rv, M"},
    {"bsr",       "v* rv, M"},
    {"movsx",     "b* rv, Mk"},
    {"movsx",     "w* rv, Mk"},
    // C0-CF
    {"xadd",      "b* M, r8"},
    {"xadd",      "v* M, rv"},
    {"???",       "nil"},
    {"???",       "nil"},
    {"???",       "nil"},
    {"???",       "nil"},
    {"???",       "nil"},
    {"cmpxchg8b", "q* Mk"},
    {"bswap",     "rvo"},
    {"bswap",     "rvo"},
    {"bswap",     "rvo"},
    {"bswap",     "rvo"},
    {"bswap",     "rvo"},
    {"bswap",     "rvo"},
    {"bswap",     "rvo"},
    {"bswap",     "rvo"},
};
static_assert(sizeof(kTwoByteText) / sizeof(kTwoByteText[0]) == kOpcodeEntries - 256,
              "one entry per compressed second byte");

// ExtensionTable rows: 0-15 the FPU escapes D8-DF (memory form, then register form), 16-19
// the D9 register forms with reg 4-7 (column rm), 20 F6, 21 F7, 22 FF, 23 0F 01.
constexpr EntryText kExtensionText[kExtensionRows][8] = {
    // 0: D8 memory
    {{"fadd", "d* Mk"}, {"fmul", "d* Mk"}, {"fcom", "d* Mk"}, {"fcomp", "d* Mk"},
     {"fsub", "d* Mk"}, {"fsubr", "d* Mk"}, {"fdiv", "d* Mk"}, {"fdivr", "d* Mk"}},
    // 1: D8 register
    {{"fadd", "nil* st_stn"}, {"fmul", "nil* st_stn"}, {"fcom", "nil* stn"}, {"fcomp", "nil* stn"},
     {"fsub", "nil* st_stn"}, {"fsubr", "nil* st_stn"}, {"fdiv", "nil* st_stn"}, {"fdivr", "nil* st_stn"}},
    // 2: D9 memory
    {{"fld", "d* Mk"}, {"???", "nil"}, {"fst", "d* Mk"}, {"fstp", "d* Mk"},
     {"fldenv", "v* M"}, {"fldcw", "v* M"}, {"fstenv", "v* M"}, {"fstcw", "v* M"}},
    // 3: D9 register, reg 0-3
    {{"fld", "nil* stn"}, {"fxch", "nil* stn"}, {"fnop", "nil"}, {"fstp", "nil* stn"},
     {"???", "nil"}, {"???", "nil"}, {"???", "nil"}, {"???", "nil"}},
    // 4: DA memory
    {{"fiadd", "d* Mk"}, {"fimul", "d* Mk"}, {"ficom", "d* Mk"}, {"ficomp", "d* Mk"},
     {"fisub", "d* Mk"}, {"fisubr", "d* Mk"}, {"fidiv", "d* Mk"}, {"fidivr", "d* Mk"}},
    // 5: DA register
    {{"???", "nil"}, {"???", "nil"}, {"???", "nil"}, {"???", "nil"},
     {"???", "nil"}, {"fucompp", "nil"}, {"???", "nil"}, {"???", "nil"}},
    // 6: DB memory
    {{"fild", "d* Mk"}, {"???", "nil"}, {"fist", "d* Mk"}, {"fistp", "d* Mk"},
     {"???", "nil"}, {"fld", "t* Mk"}, {"???", "nil"}, {"fstp", "t* Mk"}},
    // 7: DB register (column rm with reg 4, else 7)
    {{"feni", "nil"}, {"fdisi", "nil"}, {"fclex", "nil"}, {"finit", "nil"},
     {"fsetpm", "nil"}, {"???", "nil"}, {"???", "nil"}, {"???", "nil"}},
    // 8: DC memory
    {{"fadd", "q* Mk"}, {"fmul", "q* Mk"}, {"fcom", "q* Mk"}, {"fcomp", "q* Mk"},
     {"fsub", "q* Mk"}, {"fsubr", "q* Mk"}, {"fdiv", "q* Mk"}, {"fdivr", "q* Mk"}},
    // 9: DC register
    {{"fadd", "nil* stn_st"}, {"fmul", "nil* stn_st"}, {"fcom", "nil* stn"}, {"fcomp", "nil* stn"},
     {"fsub", "nil* stn_st"}, {"fsubr", "nil* stn_st"}, {"fdiv", "nil* stn_st"}, {"fdivr", "nil* stn_st"}},
    // 10: DD memory
    {{"fld", "q* Mk"}, {"???", "nil"}, {"fst", "q* Mk"}, {"fstp", "q* Mk"},
     {"frstor", "v* M"}, {"???", "nil"}, {"fsave", "v* M"}, {"fstsw", "v* M"}},
    // 11: DD register
    {{"ffree", "nil* stn"}, {"fxch", "nil* stn"}, {"fst", "nil* stn"}, {"fstp", "nil* stn"},
     {"fucom", "nil* stn"}, {"fucomp", "nil* stn"}, {"???", "nil"}, {"???", "nil"}},
    // 12: DE memory
    {{"fiadd", "w* Mk"}, {"fimul", "w* Mk"}, {"ficom", "w* Mk"}, {"ficomp", "w* Mk"},
     {"fisub", "w* Mk"}, {"fisubr", "w* Mk"}, {"fidiv", "w* Mk"}, {"fidivr", "w* Mk"}},
    // 13: DE register
    {{"faddp", "nil* stn_st"}, {"fmulp", "nil* stn_st"}, {"fcomp", "nil* stn"}, {"fcompp", "nil"},
     {"fsubp", "nil* stn_st"}, {"fsubrp", "nil* stn_st"}, {"fdivp", "nil* stn_st"}, {"fdivrp", "nil* stn_st"}},
    // 14: DF memory
    {{"fild", "w* Mk"}, {"???", "nil"}, {"fist", "w* Mk"}, {"fistp", "w* Mk"},
     {"fbld", "t* Mk"}, {"fild", "q* Mk"}, {"fbstp", "t* Mk"}, {"fistp", "q* Mk"}},
    // 15: DF register
    {{"ffree", "nil* stn"}, {"fxch", "nil* stn"}, {"fst", "nil* stn"}, {"fstp", "nil* stn"},
     {"fstsw", "nil"}, {"???", "nil"}, {"???", "nil"}, {"???", "nil"}},
    // 16: D9 E0-E7
    {{"fchs", "nil"}, {"fabs", "nil"}, {"???", "nil"}, {"???", "nil"},
     {"ftst", "nil"}, {"fxam", "nil"}, {"???", "nil"}, {"???", "nil"}},
    // 17: D9 E8-EF
    {{"fld1", "nil"}, {"fldl2t", "nil"}, {"fldl2e", "nil"}, {"fldpi", "nil"},
     {"fldlg2", "nil"}, {"fldln2", "nil"}, {"fldz", "nil"}, {"???", "nil"}},
    // 18: D9 F0-F7
    {{"f2xm1", "nil"}, {"fyl2x", "nil"}, {"fptan", "nil"}, {"fpatan", "nil"},
     {"fxtract", "nil"}, {"fprem1", "nil"}, {"fdecstp", "nil"}, {"fincstp", "nil"}},
    // 19: D9 F8-FF
    {{"fprem", "nil"}, {"fyl2xp1", "nil"}, {"fsqrt", "nil"}, {"fsincos", "nil"},
     {"frndint", "nil"}, {"fscale", "nil"}, {"fsin", "nil"}, {"fcos", "nil"}},
    // 20: F6
    {{"test", "b* Mk, i8"}, {"???", "nil"}, {"not", "b* Mk"}, {"neg", "b* Mk"},
     {"mul", "b* Mk"}, {"imul", "b* Mk"}, {"div", "b* Mk"}, {"idiv", "b* Mk"}},
    // 21: F7
    {{"test", "v* Mk, iv"}, {"???", "nil"}, {"not", "v* Mk"}, {"neg", "v* Mk"},
     {"mul", "v* Mk"}, {"imul", "v* Mk"}, {"div", "v* Mk"}, {"idiv", "v* Mk"}},
    // 22: FF
    {{"inc", "v* Mk"}, {"dec", "v* Mk"}, {"call", "v* Mk"}, {"call", "p* Mk"},
     {"jmp", "v* Mk"}, {"jmp", "p* Mk"}, {"push", "v* Mk"}, {"???", "nil"}},
    // 23: 0F 01
    {{"sgdt", "v* M"}, {"sidt", "v* M"}, {"lgdt", "v* M"}, {"lidt", "v* M"},
     {"smsw", "w* Mk"}, {"???", "nil"}, {"lmsw", "w* Mk"}, {"???", "nil"}},
};

// clang-format on

// Builds the pool and the entries from the text tables, sharing equal templates.
class TableBuilder {
  public:
    constexpr OpcodeTables Build() {
        for (size_t i = 0; i < 256; ++i) tables_.opcode[i] = Entry(kOneByteText[i], false);
        for (size_t i = 256; i < kOpcodeEntries; ++i) tables_.opcode[i] = Entry(kTwoByteText[i - 256], false);
        for (size_t row = 0; row < kExtensionRows; ++row) {
            for (size_t column = 0; column < 8; ++column) {
                tables_.extension[row][column] = Entry(kExtensionText[row][column], true);
            }
        }
        return tables_;
    }

  private:
    static constexpr size_t kMaxTemplates = 128;

    constexpr OpcodeEntry Entry(const EntryText& text, bool extensionRow) {
        const ParsedTemplate parsed = ParseTemplate(text.operands);
        // An extension entry never hands over again, which bounds every instruction to one
        // extension step.
        for (size_t i = 0; extensionRow && i < parsed.size; ++i) {
            if (IsHandOver(parsed.bytes[i] & kActionMask)) MalformedTemplate();
        }
        const size_t length = TextLength(text.mnemonic);
        if (length > 15) MalformedTemplate();
        return OpcodeEntry{text.mnemonic, Intern(parsed), static_cast<uint8_t>(length)};
    }

    constexpr uint16_t Intern(const ParsedTemplate& parsed) {
        for (size_t t = 0; t < templateCount_; ++t) {
            if (sizes_[t] != parsed.size) continue;
            bool same = true;
            for (size_t i = 0; i < parsed.size && same; ++i)
                same = tables_.pool[offsets_[t] + i] == parsed.bytes[i];
            if (same) return offsets_[t];
        }
        if (templateCount_ == kMaxTemplates || parsed.size > kTemplatePoolCapacity - poolSize_)
            MalformedTemplate();
        offsets_[templateCount_] = static_cast<uint16_t>(poolSize_);
        sizes_[templateCount_] = parsed.size;
        ++templateCount_;
        for (size_t i = 0; i < parsed.size; ++i) tables_.pool[poolSize_++] = parsed.bytes[i];
        return static_cast<uint16_t>(poolSize_ - parsed.size);
    }

    OpcodeTables tables_{};
    uint16_t offsets_[kMaxTemplates] = {};
    size_t sizes_[kMaxTemplates] = {};
    size_t templateCount_ = 0;
    size_t poolSize_ = 0;
};

constexpr OpcodeTables BuildTables() {
    return TableBuilder().Build();
}

}  // namespace

constexpr OpcodeTables kOpcodeTables = BuildTables();

// row   reg 0-7
const char* const kGroupMnemonics[kGroupRows][8] = {
    {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"},
    {"rol", "ror", "rcl", "rcr", "shl", "shr", "???", "sar"},
    {"inc", "dec", "???", "???", "???", "???", "???", "???"},
    {"sldt", "str", "lldt", "ltr", "verr", "verw", "???", "???"},
    {"???", "???", "???", "???", "bt", "bts", "btr", "btc"},
};

}  // namespace zkexhand
