#include "disasm/OpcodeTable.h"

namespace zkexhand {

// The tables are written as text, an entry a line: the mnemonic and the template in the
// notation "b* M, r8" (items in order, separated by blanks; "*" after an item decodes the
// ModRM byte after it, "," appends a comma; the last item ends the template). A constexpr
// pass turns the text into the template pool at compile time, storing equal templates
// once; a malformed template, an unknown tag or an argument out of range stops the build.

namespace {

// One line of a table. The mnemonic has three states that must be kept apart: a null pointer, from
// {}, means no entry at all; an empty string means that the template leads to the name, through a
// group or a hand-over; other text is the name itself. When the mnemonic is not null, operands
// must hold at least one item, because Entry passes it to ParseTemplate without a test.
struct EntryText {
    const char* mnemonic;
    // Several blanks between items count as one, but a separator must touch the item it belongs
    // to: "M ," is refused because the lone comma is then read as an item with an empty tag.
    const char* operands;
};

// Not constexpr on purpose: reaching it during constant evaluation is a compile error.
void MalformedTemplate() {}

// Connects a tag of the notation with its action code. takesArgument says whether a value in
// parentheses must follow: grp(0) is well formed, a bare grp is not, and neither is M(1).
// kArgumentTaken is derived from it, so changing it alters both how the text is parsed and how the
// encoded bytes are walked.
struct TagCode {
    const char* tag;
    // Has to fit in kActionMask, because the separator is stored in other bits of the same
    // template byte.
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
    {"r16", kActR16, true},        {"X", kActXmm, false},        {"Xq", kActXmmQword, false},
    {"Xd", kActXmmDword, false},   {"Xw", kActXmmWord, false},   {"Q", kActMmx, false},
    {"Qd", kActMmxDword, false},   {"V", kActXmmReg, false},     {"P", kActMmxReg, false},
    {"H", kActVexReg, false},      {"mp", kActMandatory, false}, {"esc3", kActEsc3, true},
    {"extm", kActExtMod, true},    {"mod", kActModPair, true},   {"grprm", kActGroupRm, true},
    {"vex", kActVex, true},        {"now3d", kActNow3d, false},
};

// Which actions read an argument byte after their item, by action code (r8 with an argument
// is kActR8Fixed).
struct ArgumentFlags {
    // Indexed by the action code with the separator bits removed. The array spans the whole mask,
    // so a byte ANDed with kActionMask is always a valid index.
    bool flag[kActionMask + 1];
};
// Derives the flags from kTags, so that the two cannot drift apart, and adds one by hand.
// kActR8Fixed has no tag of its own, as r8 and r8(1) share a spelling; the loop alone would leave
// its flag false, and code walking a template would take the register number for another action.
constexpr ArgumentFlags TakenArguments() {
    ArgumentFlags taken{};
    // An action code beyond kActionMask would index past the array here. Constant evaluation
    // refuses that, so a code that is too large stops the build instead of spilling into the
    // separator bits.
    for (const TagCode& tag : kTags) taken.flag[tag.code] = tag.takesArgument;
    taken.flag[kActR8Fixed] = true;
    return taken;
}
// Used twice: ParseTemplate demands or refuses an argument by it, and TableBuilder steps over
// argument bytes by it. Both must agree, or argument bytes would be read as actions.
constexpr ArgumentFlags kArgumentTaken = TakenArguments();

// Separates the items that send the decoder on to another table or opcode from the rest.
// ParseTemplate gives such an item no end mark when it comes last, and Allowed uses the same list
// to bound the chain of tables. A new action of this kind has to be added here, or it would be
// marked as an end and accepted in every table. grp is not in the list because its template goes
// on after it, as in "b* grp(0) Mk, i8".
constexpr bool IsHandOver(uint8_t action) {
    return action == kActAsz || action == kActOsz || action == kActEsc || action == kActSegment ||
           action == kActPrefix || action == kActFpu || action == kActExt || action == kActMandatory ||
           action == kActEsc3 || action == kActExtMod || action == kActModPair;
}

// Compares the first length characters of a with the whole of b. Only b has to end there: a points
// into a template, where the tag is followed by a separator, a parenthesis or the next item.
constexpr bool SameText(const char* a, size_t length, const char* b) {
    for (size_t i = 0; i < length; ++i) {
        // When b is shorter than the tag, its terminator differs from the tag's character at that
        // place, so the loop returns before it could read past the end of b.
        if (b[i] != a[i]) return false;
    }
    // b must end exactly where the tag ends. Without this test the tag r8 would match r8o, which
    // comes before it in kTags, and the wrong action would be chosen.
    return b[length] == '\0';
}

// Counts the characters before the terminator. It is spelled out because std::strlen is not
// constexpr in standard C++, and the count is needed while the tables are built.
constexpr size_t TextLength(const char* text) {
    size_t length = 0;
    while (text[length] != '\0') ++length;
    return length;
}

// The limit for one encoded template, counting a byte for each item and one more for each
// argument. "b* grp(1) Mk, r8(1)" takes six: b, grp, its 1, Mk, the fixed r8, and its 1. Only the
// bytes in use go into the pool, so raising the limit does not enlarge the finished tables.
constexpr size_t kMaxTemplateBytes = 8;

// One encoded template on its way to the pool. Only the first size bytes have a meaning; the rest
// stay zero and are neither compared nor copied.
struct ParsedTemplate {
    uint8_t bytes[kMaxTemplateBytes] = {};
    size_t size = 0;
};

// Gives the first value that is too large for an action's argument, so that a row or register
// number outside its range stops the build rather than indexing past a table later. Actions
// without an argument are tested as well; they arrive with 0 and pass under the default.
constexpr uint8_t ArgumentLimit(uint8_t action) {
    switch (action) {
        case kActGroup:
        case kActGroupRm:
            // Both take a row of kGroupMnemonics, which is declared with this same constant, so
            // the limit follows when a row is added.
            return kGroupRows;
        case kActExt:
        case kActModPair:
            return kExtensionRows;
        case kActExtMod:
            // extm names the row of the memory forms and the row after it holds the register
            // forms, as 23 and 24 do for 0F 01. The last row has no successor, so it cannot be the
            // argument. ext and mod stay inside the row they name and may use every row.
            return kExtensionRows - 1;
        case kActEsc3:
            // There are two three-byte maps: in kTwoByteText the byte 38 passes 0 and the byte 3A
            // passes 1.
            return 2;
        case kActVex:
            // The tables pass 2 for lds (C5), 3 for les (C4) and 4 for bound (62), the three
            // opcodes that VEX and EVEX prefixes share with older instructions in 32-bit code. The
            // limit admits 0 and 1 too, though no template uses them.
            return 5;
        case kActR8Fixed:
        case kActR16:
            // Register numbers run from 0 to 7. In the tables r8(1) is the cl of the shifts by a
            // register, and r16(2) is the dx of in and out.
            return 8;
        case kActDw:
            // Admits 0 to 5. The one-byte map uses 0 for cbw, 1 for cwd, 3 for insw, 4 for popa,
            // outsw, popf and iret, and 5 for pusha and pushf.
            return 6;
        default:
            // Serves chr and the actions without an argument. The character 3 arrives as its code
            // 51 and passes; since the limit is exclusive, 255 itself would be refused.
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
            if (candidate.tag[0] == text[tagStart] && SameText(text + tagStart, tagLength, candidate.tag)) {
                tag = &candidate;
                break;
            }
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
                while (text[at] >= '0' && text[at] <= '9')
                    argument = argument * 10 + static_cast<unsigned>(text[at++] - '0');
            }
            if (text[at] != ')') MalformedTemplate();
            ++at;
        }
        if (action == kActR8 && hasArgument) action = kActR8Fixed;
        const bool needsArgument = kArgumentTaken.flag[action];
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
    {"bound",  "vex(4) v* rv, M"},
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
    {"",       "mp"},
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
    {"les",    "vex(3) p* rv, M"},
    {"lds",    "vex(2) p* rv, M"},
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
// The place in the list is the opcode, so a lost or doubled line would move all later entries to
// the wrong byte. The array takes its size from the list, which is why counting catches this; two
// lines that changed places would still pass. Byte 90, for example, has to be the entry at index
// 144, where the first row of kPrefixRowText expects to find mp.
static_assert(sizeof(kOneByteText) / sizeof(kOneByteText[0]) == 256, "one entry per first byte");

// Second bytes of 0F s. "mp": the mandatory prefix selects the instruction (kPrefixRowText).
constexpr EntryText kTwoByteText[] = {
    // 00-0F
    {"",           "w* grp(3) Mk"},
    {"",           "nil* extm(23)"},
    {"lar",        "v* rv, M"},
    {"lsl",        "v* rv, M"},
    {"???",        "nil"},
    {"loadall",    "nil"},
    {"clts",       "nil"},
    {"???",        "nil"},
    {"invd",       "nil"},
    {"wbinvd",     "nil"},
    {"???",        "nil"},
    {"ud2",        "nil"},
    {"???",        "nil"},
    {"",           "v* ext(34)"},
    {"femms",      "nil"},
    {"",           "Q* P, M now3d"},
    // 10-1F
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "v* ext(33)"},
    {"nop",        "v* Mk"},
    {"nop",        "v* Mk"},
    {"nop",        "v* Mk"},
    {"nop",        "v* Mk"},
    {"nop",        "v* Mk"},
    {"",           "mp"},
    {"nop",        "v* Mk"},
    // 20-2F
    {"mov",        "d32* M, cr"},
    {"mov",        "d32* M, cr"},
    {"mov",        "d32* cr, M"},
    {"mov",        "d32* cr, M"},
    {"mov",        "d32* M, cr"},
    {"???",        "nil"},
    {"mov",        "d32* cr, M"},
    {"???",        "nil"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    // 30-3F
    {"wrmsr",      "nil"},
    {"rdtsc",      "nil"},
    {"rdmsr",      "nil"},
    {"rdpmc",      "nil"},
    {"sysenter",   "nil"},
    {"sysexit",    "nil"},
    {"???",        "nil"},
    {"???",        "nil"},
    {"",           "esc3(0)"},
    {"???",        "nil"},
    {"",           "esc3(1)"},
    {"???",        "nil"},
    {"???",        "nil"},
    {"???",        "nil"},
    {"???",        "nil"},
    {"???",        "nil"},
    // 40-4F
    {"cmovo",      "v* rv, M"},
    {"cmovno",     "v* rv, M"},
    {"cmovb",      "v* rv, M"},
    {"cmovnb",     "v* rv, M"},
    {"cmovz",      "v* rv, M"},
    {"cmovnz",     "v* rv, M"},
    {"cmovbe",     "v* rv, M"},
    {"cmovnbe",    "v* rv, M"},
    {"cmovs",      "v* rv, M"},
    {"cmovns",     "v* rv, M"},
    {"cmovp",      "v* rv, M"},
    {"cmovnp",     "v* rv, M"},
    {"cmovl",      "v* rv, M"},
    {"cmovnl",     "v* rv, M"},
    {"cmovle",     "v* rv, M"},
    {"cmovnle",    "v* rv, M"},
    // 50-5F
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    // 60-6F
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    // 70-7F
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"???",        "nil"},
    {"???",        "nil"},
    {"???",        "nil"},
    {"???",        "nil"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    // 80-8F
    {"jo",         "relv"},
    {"jno",        "relv"},
    {"jb",         "relv"},
    {"jnb",        "relv"},
    {"je",         "relv"},
    {"jne",        "relv"},
    {"jbe",        "relv"},
    {"jnbe",       "relv"},
    {"js",         "relv"},
    {"jns",        "relv"},
    {"jp",         "relv"},
    {"jnp",        "relv"},
    {"jl",         "relv"},
    {"jnl",        "relv"},
    {"jle",        "relv"},
    {"jnle",       "relv"},
    // 90-9F
    {"seto",       "b* Mk"},
    {"setno",      "b* Mk"},
    {"setb",       "b* Mk"},
    {"setnb",      "b* Mk"},
    {"sete",       "b* Mk"},
    {"setne",      "b* Mk"},
    {"setbe",      "b* Mk"},
    {"seta",       "b* Mk"},
    {"sets",       "b* Mk"},
    {"setns",      "b* Mk"},
    {"setp",       "b* Mk"},
    {"setnp",      "b* Mk"},
    {"setl",       "b* Mk"},
    {"setge",      "b* Mk"},
    {"setle",      "b* Mk"},
    {"setnle",     "b* Mk"},
    // A0-AF
    {"push",       "sro"},
    {"pop",        "sro"},
    {"cpuid",      "nil"},
    {"bt",         "v* M, rv"},
    {"shld",       "v* M, rv, i8"},
    {"shld",       "v* M, rv, r8(1)"},
    {"cmpxchg",    "b* M, r8"},
    {"cmpxchg",    "v* M, rv"},
    {"push",       "sro"},
    {"pop",        "sro"},
    {"rsm",        "nil"},
    {"bts",        "v* M, rv"},
    {"shrd",       "v* M, rv, i8"},
    {"shrd",       "v* M, rv, r8(1)"},
    {"",           "nil* extm(31)"},
    {"imul",       "v* rv, M"},
    // B0-BF
    {"cmpxchg",    "b* M, r8"},
    {"cmpxchg",    "v* M, rv"},
    {"lss",        "p* rv, M"},
    {"btr",        "v* M, rv"},
    {"lfs",        "p* rv, M"},
    {"lgs",        "p* rv, M"},
    {"movzx",      "b* rv, Mk"},
    {"movzx",      "w* rv, Mk"},
    {"",           "mp"},
    {"ud1",        "v* rv, M"},
    {"",           "w* grp(4) Mk, i8"},
    {"btc",        "v* M, rv"},
    {"",           "mp"},
    {"",           "mp"},
    {"movsx",      "b* rv, Mk"},
    {"movsx",      "w* rv, Mk"},
    // C0-CF
    {"xadd",       "b* M, r8"},
    {"xadd",       "v* M, rv"},
    {"",           "mp"},
    {"movnti",     "d* M, rv"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "v* extm(38)"},
    {"bswap",      "rvo"},
    {"bswap",      "rvo"},
    {"bswap",      "rvo"},
    {"bswap",      "rvo"},
    {"bswap",      "rvo"},
    {"bswap",      "rvo"},
    {"bswap",      "rvo"},
    {"bswap",      "rvo"},
    // D0-DF
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    // E0-EF
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    // F0-FF
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"",           "mp"},
    {"ud0",        "v* rv, M"},
};
// The place in the list is the second byte here. Build stores it 256 entries further on, so 0F A2,
// cpuid, becomes opcode entry 256 + 162 = 418, and the last line, for FF, becomes 511.
static_assert(sizeof(kTwoByteText) / sizeof(kTwoByteText[0]) == 256, "one entry per second byte");

// One opcode whose instruction depends on the mandatory prefix. map and opcode say which opcode
// entry leads to the row. The rows need no particular order, and 28 of map 0F 38 indeed stands
// after 35, because Build numbers them as it meets them and notes the number under the opcode.
struct PrefixRowText {
    OpcodeMap map;
    uint8_t opcode;
    EntryText column[4];
};

// Mandatory-prefix rows: map, opcode, then the instruction with no prefix, with 66, with F3
// and with F2; {} where that prefix selects none (see PrefixRow).
constexpr PrefixRowText kPrefixRowText[] = {
    {kMapOneByte, 0x90, {{"nop", "nil"},               {},                                 {"pause", "nil"},             {}}},
    {kMap0F,      0x10, {{"movups", "X* V, M"},        {"movupd", "X* V, M"},              {"movss", "Xd* V, Mk"},       {"movsd", "Xq* V, Mk"}}},
    {kMap0F,      0x11, {{"movups", "X* M, V"},        {"movupd", "X* M, V"},              {"movss", "Xd* Mk, V"},       {"movsd", "Xq* Mk, V"}}},
    {kMap0F,      0x12, {{"", "X* mod(35)"},           {"movlpd", "Xq* V, H Mk"},          {"movsldup", "X* V, M"},      {"movddup", "Xq* V, Mk"}}},
    {kMap0F,      0x13, {{"movlps", "Xq* Mk, V"},      {"movlpd", "Xq* Mk, V"},            {},                           {}}},
    {kMap0F,      0x14, {{"unpcklps", "X* V, H M"},    {"unpcklpd", "X* V, H M"},          {},                           {}}},
    {kMap0F,      0x15, {{"unpckhps", "X* V, H M"},    {"unpckhpd", "X* V, H M"},          {},                           {}}},
    {kMap0F,      0x16, {{"", "X* mod(36)"},           {"movhpd", "Xq* V, H Mk"},          {"movshdup", "X* V, M"},      {}}},
    {kMap0F,      0x17, {{"movhps", "Xq* Mk, V"},      {"movhpd", "Xq* Mk, V"},            {},                           {}}},
    {kMap0F,      0x1E, {{"nop", "v* Mk"},             {},                                 {"", "v* mod(37)"},           {}}},
    {kMap0F,      0x28, {{"movaps", "X* V, M"},        {"movapd", "X* V, M"},              {},                           {}}},
    {kMap0F,      0x29, {{"movaps", "X* M, V"},        {"movapd", "X* M, V"},              {},                           {}}},
    {kMap0F,      0x2A, {{"cvtpi2ps", "Q* V, M"},      {"cvtpi2pd", "Q* V, M"},            {"cvtsi2ss", "d* V, H Mk"},   {"cvtsi2sd", "d* V, H Mk"}}},
    {kMap0F,      0x2B, {{"movntps", "X* M, V"},       {"movntpd", "X* M, V"},             {},                           {}}},
    {kMap0F,      0x2C, {{"cvttps2pi", "Xq* P, Mk"},   {"cvttpd2pi", "X* P, M"},           {"cvttss2si", "Xd* rv, Mk"},  {"cvttsd2si", "Xq* rv, Mk"}}},
    {kMap0F,      0x2D, {{"cvtps2pi", "Xq* P, Mk"},    {"cvtpd2pi", "X* P, M"},            {"cvtss2si", "Xd* rv, Mk"},   {"cvtsd2si", "Xq* rv, Mk"}}},
    {kMap0F,      0x2E, {{"ucomiss", "Xd* V, Mk"},     {"ucomisd", "Xq* V, Mk"},           {},                           {}}},
    {kMap0F,      0x2F, {{"comiss", "Xd* V, Mk"},      {"comisd", "Xq* V, Mk"},            {},                           {}}},
    {kMap0F,      0x50, {{"movmskps", "X* rv, M"},     {"movmskpd", "X* rv, M"},           {},                           {}}},
    {kMap0F,      0x51, {{"sqrtps", "X* V, M"},        {"sqrtpd", "X* V, M"},              {"sqrtss", "Xd* V, H Mk"},    {"sqrtsd", "Xq* V, H Mk"}}},
    {kMap0F,      0x52, {{"rsqrtps", "X* V, M"},       {},                                 {"rsqrtss", "Xd* V, H Mk"},   {}}},
    {kMap0F,      0x53, {{"rcpps", "X* V, M"},         {},                                 {"rcpss", "Xd* V, H Mk"},     {}}},
    {kMap0F,      0x54, {{"andps", "X* V, H M"},       {"andpd", "X* V, H M"},             {},                           {}}},
    {kMap0F,      0x55, {{"andnps", "X* V, H M"},      {"andnpd", "X* V, H M"},            {},                           {}}},
    {kMap0F,      0x56, {{"orps", "X* V, H M"},        {"orpd", "X* V, H M"},              {},                           {}}},
    {kMap0F,      0x57, {{"xorps", "X* V, H M"},       {"xorpd", "X* V, H M"},             {},                           {}}},
    {kMap0F,      0x58, {{"addps", "X* V, H M"},       {"addpd", "X* V, H M"},             {"addss", "Xd* V, H Mk"},     {"addsd", "Xq* V, H Mk"}}},
    {kMap0F,      0x59, {{"mulps", "X* V, H M"},       {"mulpd", "X* V, H M"},             {"mulss", "Xd* V, H Mk"},     {"mulsd", "Xq* V, H Mk"}}},
    {kMap0F,      0x5A, {{"cvtps2pd", "Xq* V, Mk"},    {"cvtpd2ps", "X* V, M"},            {"cvtss2sd", "Xd* V, H Mk"},  {"cvtsd2ss", "Xq* V, H Mk"}}},
    {kMap0F,      0x5B, {{"cvtdq2ps", "X* V, M"},      {"cvtps2dq", "X* V, M"},            {"cvttps2dq", "X* V, M"},     {}}},
    {kMap0F,      0x5C, {{"subps", "X* V, H M"},       {"subpd", "X* V, H M"},             {"subss", "Xd* V, H Mk"},     {"subsd", "Xq* V, H Mk"}}},
    {kMap0F,      0x5D, {{"minps", "X* V, H M"},       {"minpd", "X* V, H M"},             {"minss", "Xd* V, H Mk"},     {"minsd", "Xq* V, H Mk"}}},
    {kMap0F,      0x5E, {{"divps", "X* V, H M"},       {"divpd", "X* V, H M"},             {"divss", "Xd* V, H Mk"},     {"divsd", "Xq* V, H Mk"}}},
    {kMap0F,      0x5F, {{"maxps", "X* V, H M"},       {"maxpd", "X* V, H M"},             {"maxss", "Xd* V, H Mk"},     {"maxsd", "Xq* V, H Mk"}}},
    {kMap0F,      0x60, {{"punpcklbw", "Qd* P, Mk"},   {"punpcklbw", "X* V, H M"},         {},                           {}}},
    {kMap0F,      0x61, {{"punpcklwd", "Qd* P, Mk"},   {"punpcklwd", "X* V, H M"},         {},                           {}}},
    {kMap0F,      0x62, {{"punpckldq", "Qd* P, Mk"},   {"punpckldq", "X* V, H M"},         {},                           {}}},
    {kMap0F,      0x63, {{"packsswb", "Q* P, M"},      {"packsswb", "X* V, H M"},          {},                           {}}},
    {kMap0F,      0x64, {{"pcmpgtb", "Q* P, M"},       {"pcmpgtb", "X* V, H M"},           {},                           {}}},
    {kMap0F,      0x65, {{"pcmpgtw", "Q* P, M"},       {"pcmpgtw", "X* V, H M"},           {},                           {}}},
    {kMap0F,      0x66, {{"pcmpgtd", "Q* P, M"},       {"pcmpgtd", "X* V, H M"},           {},                           {}}},
    {kMap0F,      0x67, {{"packuswb", "Q* P, M"},      {"packuswb", "X* V, H M"},          {},                           {}}},
    {kMap0F,      0x68, {{"punpckhbw", "Q* P, M"},     {"punpckhbw", "X* V, H M"},         {},                           {}}},
    {kMap0F,      0x69, {{"punpckhwd", "Q* P, M"},     {"punpckhwd", "X* V, H M"},         {},                           {}}},
    {kMap0F,      0x6A, {{"punpckhdq", "Q* P, M"},     {"punpckhdq", "X* V, H M"},         {},                           {}}},
    {kMap0F,      0x6B, {{"packssdw", "Q* P, M"},      {"packssdw", "X* V, H M"},          {},                           {}}},
    {kMap0F,      0x6C, {{"???", "nil"},               {"punpcklqdq", "X* V, H M"},        {},                           {}}},
    {kMap0F,      0x6D, {{"???", "nil"},               {"punpckhqdq", "X* V, H M"},        {},                           {}}},
    {kMap0F,      0x6E, {{"movd", "d* P, Mk"},         {"movd", "d* V, Mk"},               {},                           {}}},
    {kMap0F,      0x6F, {{"movq", "Q* P, M"},          {"movdqa", "X* V, M"},              {"movdqu", "X* V, M"},        {}}},
    {kMap0F,      0x70, {{"pshufw", "Q* P, M, i8"},    {"pshufd", "X* V, M, i8"},          {"pshufhw", "X* V, M, i8"},   {"pshuflw", "X* V, M, i8"}}},
    {kMap0F,      0x71, {{"", "Q* ext(25)"},           {"", "X* ext(26)"},                 {},                           {}}},
    {kMap0F,      0x72, {{"", "Q* ext(27)"},           {"", "X* ext(28)"},                 {},                           {}}},
    {kMap0F,      0x73, {{"", "Q* ext(29)"},           {"", "X* ext(30)"},                 {},                           {}}},
    {kMap0F,      0x74, {{"pcmpeqb", "Q* P, M"},       {"pcmpeqb", "X* V, H M"},           {},                           {}}},
    {kMap0F,      0x75, {{"pcmpeqw", "Q* P, M"},       {"pcmpeqw", "X* V, H M"},           {},                           {}}},
    {kMap0F,      0x76, {{"pcmpeqd", "Q* P, M"},       {"pcmpeqd", "X* V, H M"},           {},                           {}}},
    {kMap0F,      0x77, {{"emms", "nil"},              {},                                 {},                           {}}},
    {kMap0F,      0x7C, {{"???", "nil"},               {"haddpd", "X* V, H M"},            {},                           {"haddps", "X* V, H M"}}},
    {kMap0F,      0x7D, {{"???", "nil"},               {"hsubpd", "X* V, H M"},            {},                           {"hsubps", "X* V, H M"}}},
    {kMap0F,      0x7E, {{"movd", "d* Mk, P"},         {"movd", "d* Mk, V"},               {"movq", "Xq* V, Mk"},        {}}},
    {kMap0F,      0x7F, {{"movq", "Q* M, P"},          {"movdqa", "X* M, V"},              {"movdqu", "X* M, V"},        {}}},
    {kMap0F,      0xB8, {{"???", "nil"},               {},                                 {"popcnt", "v* rv, M"},       {}}},
    {kMap0F,      0xBC, {{"bsf", "v* rv, M"},          {},                                 {"tzcnt", "v* rv, M"},        {}}},
    {kMap0F,      0xBD, {{"bsr", "v* rv, M"},          {},                                 {"lzcnt", "v* rv, M"},        {}}},
    {kMap0F,      0xC2, {{"cmpps", "X* V, H M, i8"},   {"cmppd", "X* V, H M, i8"},         {"cmpss", "Xd* V, H Mk, i8"}, {"cmpsd", "Xq* V, H Mk, i8"}}},
    {kMap0F,      0xC4, {{"pinsrw", "w* P, Mk, i8"},   {"pinsrw", "w* V, H Mk, i8"},       {},                           {}}},
    {kMap0F,      0xC5, {{"pextrw", "Q* rv, M, i8"},   {"pextrw", "X* rv, M, i8"},         {},                           {}}},
    {kMap0F,      0xC6, {{"shufps", "X* V, H M, i8"},  {"shufpd", "X* V, H M, i8"},        {},                           {}}},
    {kMap0F,      0xD0, {{"???", "nil"},               {"addsubpd", "X* V, H M"},          {},                           {"addsubps", "X* V, H M"}}},
    {kMap0F,      0xD1, {{"psrlw", "Q* P, M"},         {"psrlw", "X* V, H M"},             {},                           {}}},
    {kMap0F,      0xD2, {{"psrld", "Q* P, M"},         {"psrld", "X* V, H M"},             {},                           {}}},
    {kMap0F,      0xD3, {{"psrlq", "Q* P, M"},         {"psrlq", "X* V, H M"},             {},                           {}}},
    {kMap0F,      0xD4, {{"paddq", "Q* P, M"},         {"paddq", "X* V, H M"},             {},                           {}}},
    {kMap0F,      0xD5, {{"pmullw", "Q* P, M"},        {"pmullw", "X* V, H M"},            {},                           {}}},
    {kMap0F,      0xD6, {{"???", "nil"},               {"movq", "Xq* Mk, V"},              {"movq2dq", "Q* V, M"},       {"movdq2q", "X* P, M"}}},
    {kMap0F,      0xD7, {{"pmovmskb", "Q* rv, M"},     {"pmovmskb", "X* rv, M"},           {},                           {}}},
    {kMap0F,      0xD8, {{"psubusb", "Q* P, M"},       {"psubusb", "X* V, H M"},           {},                           {}}},
    {kMap0F,      0xD9, {{"psubusw", "Q* P, M"},       {"psubusw", "X* V, H M"},           {},                           {}}},
    {kMap0F,      0xDA, {{"pminub", "Q* P, M"},        {"pminub", "X* V, H M"},            {},                           {}}},
    {kMap0F,      0xDB, {{"pand", "Q* P, M"},          {"pand", "X* V, H M"},              {},                           {}}},
    {kMap0F,      0xDC, {{"paddusb", "Q* P, M"},       {"paddusb", "X* V, H M"},           {},                           {}}},
    {kMap0F,      0xDD, {{"paddusw", "Q* P, M"},       {"paddusw", "X* V, H M"},           {},                           {}}},
    {kMap0F,      0xDE, {{"pmaxub", "Q* P, M"},        {"pmaxub", "X* V, H M"},            {},                           {}}},
    {kMap0F,      0xDF, {{"pandn", "Q* P, M"},         {"pandn", "X* V, H M"},             {},                           {}}},
    {kMap0F,      0xE0, {{"pavgb", "Q* P, M"},         {"pavgb", "X* V, H M"},             {},                           {}}},
    {kMap0F,      0xE1, {{"psraw", "Q* P, M"},         {"psraw", "X* V, H M"},             {},                           {}}},
    {kMap0F,      0xE2, {{"psrad", "Q* P, M"},         {"psrad", "X* V, H M"},             {},                           {}}},
    {kMap0F,      0xE3, {{"pavgw", "Q* P, M"},         {"pavgw", "X* V, H M"},             {},                           {}}},
    {kMap0F,      0xE4, {{"pmulhuw", "Q* P, M"},       {"pmulhuw", "X* V, H M"},           {},                           {}}},
    {kMap0F,      0xE5, {{"pmulhw", "Q* P, M"},        {"pmulhw", "X* V, H M"},            {},                           {}}},
    {kMap0F,      0xE6, {{"???", "nil"},               {"cvttpd2dq", "X* V, M"},           {"cvtdq2pd", "Xq* V, Mk"},    {"cvtpd2dq", "X* V, M"}}},
    {kMap0F,      0xE7, {{"movntq", "Q* M, P"},        {"movntdq", "X* M, V"},             {},                           {}}},
    {kMap0F,      0xE8, {{"psubsb", "Q* P, M"},        {"psubsb", "X* V, H M"},            {},                           {}}},
    {kMap0F,      0xE9, {{"psubsw", "Q* P, M"},        {"psubsw", "X* V, H M"},            {},                           {}}},
    {kMap0F,      0xEA, {{"pminsw", "Q* P, M"},        {"pminsw", "X* V, H M"},            {},                           {}}},
    {kMap0F,      0xEB, {{"por", "Q* P, M"},           {"por", "X* V, H M"},               {},                           {}}},
    {kMap0F,      0xEC, {{"paddsb", "Q* P, M"},        {"paddsb", "X* V, H M"},            {},                           {}}},
    {kMap0F,      0xED, {{"paddsw", "Q* P, M"},        {"paddsw", "X* V, H M"},            {},                           {}}},
    {kMap0F,      0xEE, {{"pmaxsw", "Q* P, M"},        {"pmaxsw", "X* V, H M"},            {},                           {}}},
    {kMap0F,      0xEF, {{"pxor", "Q* P, M"},          {"pxor", "X* V, H M"},              {},                           {}}},
    {kMap0F,      0xF0, {{"???", "nil"},               {},                                 {},                           {"lddqu", "X* V, M"}}},
    {kMap0F,      0xF1, {{"psllw", "Q* P, M"},         {"psllw", "X* V, H M"},             {},                           {}}},
    {kMap0F,      0xF2, {{"pslld", "Q* P, M"},         {"pslld", "X* V, H M"},             {},                           {}}},
    {kMap0F,      0xF3, {{"psllq", "Q* P, M"},         {"psllq", "X* V, H M"},             {},                           {}}},
    {kMap0F,      0xF4, {{"pmuludq", "Q* P, M"},       {"pmuludq", "X* V, H M"},           {},                           {}}},
    {kMap0F,      0xF5, {{"pmaddwd", "Q* P, M"},       {"pmaddwd", "X* V, H M"},           {},                           {}}},
    {kMap0F,      0xF6, {{"psadbw", "Q* P, M"},        {"psadbw", "X* V, H M"},            {},                           {}}},
    {kMap0F,      0xF7, {{"maskmovq", "Q* P, M"},      {"maskmovdqu", "X* V, M"},          {},                           {}}},
    {kMap0F,      0xF8, {{"psubb", "Q* P, M"},         {"psubb", "X* V, H M"},             {},                           {}}},
    {kMap0F,      0xF9, {{"psubw", "Q* P, M"},         {"psubw", "X* V, H M"},             {},                           {}}},
    {kMap0F,      0xFA, {{"psubd", "Q* P, M"},         {"psubd", "X* V, H M"},             {},                           {}}},
    {kMap0F,      0xFB, {{"psubq", "Q* P, M"},         {"psubq", "X* V, H M"},             {},                           {}}},
    {kMap0F,      0xFC, {{"paddb", "Q* P, M"},         {"paddb", "X* V, H M"},             {},                           {}}},
    {kMap0F,      0xFD, {{"paddw", "Q* P, M"},         {"paddw", "X* V, H M"},             {},                           {}}},
    {kMap0F,      0xFE, {{"paddd", "Q* P, M"},         {"paddd", "X* V, H M"},             {},                           {}}},
    {kMap0F38,    0x00, {{"pshufb", "Q* P, M"},        {"pshufb", "X* V, H M"},            {},                           {}}},
    {kMap0F38,    0x01, {{"phaddw", "Q* P, M"},        {"phaddw", "X* V, H M"},            {},                           {}}},
    {kMap0F38,    0x02, {{"phaddd", "Q* P, M"},        {"phaddd", "X* V, H M"},            {},                           {}}},
    {kMap0F38,    0x03, {{"phaddsw", "Q* P, M"},       {"phaddsw", "X* V, H M"},           {},                           {}}},
    {kMap0F38,    0x04, {{"pmaddubsw", "Q* P, M"},     {"pmaddubsw", "X* V, H M"},         {},                           {}}},
    {kMap0F38,    0x05, {{"phsubw", "Q* P, M"},        {"phsubw", "X* V, H M"},            {},                           {}}},
    {kMap0F38,    0x06, {{"phsubd", "Q* P, M"},        {"phsubd", "X* V, H M"},            {},                           {}}},
    {kMap0F38,    0x07, {{"phsubsw", "Q* P, M"},       {"phsubsw", "X* V, H M"},           {},                           {}}},
    {kMap0F38,    0x08, {{"psignb", "Q* P, M"},        {"psignb", "X* V, H M"},            {},                           {}}},
    {kMap0F38,    0x09, {{"psignw", "Q* P, M"},        {"psignw", "X* V, H M"},            {},                           {}}},
    {kMap0F38,    0x0A, {{"psignd", "Q* P, M"},        {"psignd", "X* V, H M"},            {},                           {}}},
    {kMap0F38,    0x0B, {{"pmulhrsw", "Q* P, M"},      {"pmulhrsw", "X* V, H M"},          {},                           {}}},
    {kMap0F38,    0x10, {{},                           {"pblendvb", "X* V, M"},            {},                           {}}},
    {kMap0F38,    0x14, {{},                           {"blendvps", "X* V, M"},            {},                           {}}},
    {kMap0F38,    0x15, {{},                           {"blendvpd", "X* V, M"},            {},                           {}}},
    {kMap0F38,    0x17, {{},                           {"ptest", "X* V, M"},               {},                           {}}},
    {kMap0F38,    0x1C, {{"pabsb", "Q* P, M"},         {"pabsb", "X* V, M"},               {},                           {}}},
    {kMap0F38,    0x1D, {{"pabsw", "Q* P, M"},         {"pabsw", "X* V, M"},               {},                           {}}},
    {kMap0F38,    0x1E, {{"pabsd", "Q* P, M"},         {"pabsd", "X* V, M"},               {},                           {}}},
    {kMap0F38,    0x20, {{},                           {"pmovsxbw", "Xq* V, Mk"},          {},                           {}}},
    {kMap0F38,    0x21, {{},                           {"pmovsxbd", "Xd* V, Mk"},          {},                           {}}},
    {kMap0F38,    0x22, {{},                           {"pmovsxbq", "Xw* V, Mk"},          {},                           {}}},
    {kMap0F38,    0x23, {{},                           {"pmovsxwd", "Xq* V, Mk"},          {},                           {}}},
    {kMap0F38,    0x24, {{},                           {"pmovsxwq", "Xd* V, Mk"},          {},                           {}}},
    {kMap0F38,    0x25, {{},                           {"pmovsxdq", "Xq* V, Mk"},          {},                           {}}},
    {kMap0F38,    0x30, {{},                           {"pmovzxbw", "Xq* V, Mk"},          {},                           {}}},
    {kMap0F38,    0x31, {{},                           {"pmovzxbd", "Xd* V, Mk"},          {},                           {}}},
    {kMap0F38,    0x32, {{},                           {"pmovzxbq", "Xw* V, Mk"},          {},                           {}}},
    {kMap0F38,    0x33, {{},                           {"pmovzxwd", "Xq* V, Mk"},          {},                           {}}},
    {kMap0F38,    0x34, {{},                           {"pmovzxwq", "Xd* V, Mk"},          {},                           {}}},
    {kMap0F38,    0x35, {{},                           {"pmovzxdq", "Xq* V, Mk"},          {},                           {}}},
    {kMap0F38,    0x28, {{},                           {"pmuldq", "X* V, H M"},            {},                           {}}},
    {kMap0F38,    0x29, {{},                           {"pcmpeqq", "X* V, H M"},           {},                           {}}},
    {kMap0F38,    0x2B, {{},                           {"packusdw", "X* V, H M"},          {},                           {}}},
    {kMap0F38,    0x37, {{},                           {"pcmpgtq", "X* V, H M"},           {},                           {}}},
    {kMap0F38,    0x38, {{},                           {"pminsb", "X* V, H M"},            {},                           {}}},
    {kMap0F38,    0x39, {{},                           {"pminsd", "X* V, H M"},            {},                           {}}},
    {kMap0F38,    0x3A, {{},                           {"pminuw", "X* V, H M"},            {},                           {}}},
    {kMap0F38,    0x3B, {{},                           {"pminud", "X* V, H M"},            {},                           {}}},
    {kMap0F38,    0x3C, {{},                           {"pmaxsb", "X* V, H M"},            {},                           {}}},
    {kMap0F38,    0x3D, {{},                           {"pmaxsd", "X* V, H M"},            {},                           {}}},
    {kMap0F38,    0x3E, {{},                           {"pmaxuw", "X* V, H M"},            {},                           {}}},
    {kMap0F38,    0x3F, {{},                           {"pmaxud", "X* V, H M"},            {},                           {}}},
    {kMap0F38,    0x40, {{},                           {"pmulld", "X* V, H M"},            {},                           {}}},
    {kMap0F38,    0x2A, {{},                           {"movntdqa", "X* V, M"},            {},                           {}}},
    {kMap0F38,    0x41, {{},                           {"phminposuw", "X* V, M"},          {},                           {}}},
    {kMap0F38,    0xC8, {{"sha1nexte", "X* V, M"},     {},                                 {},                           {}}},
    {kMap0F38,    0xC9, {{"sha1msg1", "X* V, M"},      {},                                 {},                           {}}},
    {kMap0F38,    0xCA, {{"sha1msg2", "X* V, M"},      {},                                 {},                           {}}},
    {kMap0F38,    0xCB, {{"sha256rnds2", "X* V, M"},   {},                                 {},                           {}}},
    {kMap0F38,    0xCC, {{"sha256msg1", "X* V, M"},    {},                                 {},                           {}}},
    {kMap0F38,    0xCD, {{"sha256msg2", "X* V, M"},    {},                                 {},                           {}}},
    {kMap0F38,    0xDB, {{},                           {"aesimc", "X* V, M"},              {},                           {}}},
    {kMap0F38,    0xDC, {{},                           {"aesenc", "X* V, H M"},            {},                           {}}},
    {kMap0F38,    0xDD, {{},                           {"aesenclast", "X* V, H M"},        {},                           {}}},
    {kMap0F38,    0xDE, {{},                           {"aesdec", "X* V, H M"},            {},                           {}}},
    {kMap0F38,    0xDF, {{},                           {"aesdeclast", "X* V, H M"},        {},                           {}}},
    {kMap0F38,    0xF0, {{"movbe", "v* rv, M"},        {},                                 {},                           {"crc32", "b* rv, Mk"}}},
    {kMap0F38,    0xF1, {{"movbe", "v* M, rv"},        {},                                 {},                           {"crc32", "v* rv, Mk"}}},
    {kMap0F3A,    0x08, {{},                           {"roundps", "X* V, M, i8"},         {},                           {}}},
    {kMap0F3A,    0x09, {{},                           {"roundpd", "X* V, M, i8"},         {},                           {}}},
    {kMap0F3A,    0x0A, {{},                           {"roundss", "Xd* V, H Mk, i8"},     {},                           {}}},
    {kMap0F3A,    0x0B, {{},                           {"roundsd", "Xq* V, H Mk, i8"},     {},                           {}}},
    {kMap0F3A,    0x0C, {{},                           {"blendps", "X* V, H M, i8"},       {},                           {}}},
    {kMap0F3A,    0x0D, {{},                           {"blendpd", "X* V, H M, i8"},       {},                           {}}},
    {kMap0F3A,    0x0E, {{},                           {"pblendw", "X* V, H M, i8"},       {},                           {}}},
    {kMap0F3A,    0x0F, {{"palignr", "Q* P, M, i8"},   {"palignr", "X* V, H M, i8"},       {},                           {}}},
    {kMap0F3A,    0x14, {{},                           {"pextrb", "b* Mk, V, i8"},         {},                           {}}},
    {kMap0F3A,    0x15, {{},                           {"pextrw", "w* Mk, V, i8"},         {},                           {}}},
    {kMap0F3A,    0x16, {{},                           {"pextrd", "d* Mk, V, i8"},         {},                           {}}},
    {kMap0F3A,    0x17, {{},                           {"extractps", "d* Mk, V, i8"},      {},                           {}}},
    {kMap0F3A,    0x20, {{},                           {"pinsrb", "b* V, H Mk, i8"},       {},                           {}}},
    {kMap0F3A,    0x21, {{},                           {"insertps", "Xd* V, H Mk, i8"},    {},                           {}}},
    {kMap0F3A,    0x22, {{},                           {"pinsrd", "d* V, H Mk, i8"},       {},                           {}}},
    {kMap0F3A,    0x40, {{},                           {"dpps", "X* V, H M, i8"},          {},                           {}}},
    {kMap0F3A,    0x41, {{},                           {"dppd", "X* V, H M, i8"},          {},                           {}}},
    {kMap0F3A,    0x42, {{},                           {"mpsadbw", "X* V, H M, i8"},       {},                           {}}},
    {kMap0F3A,    0x44, {{},                           {"pclmulqdq", "X* V, H M, i8"},     {},                           {}}},
    {kMap0F3A,    0x60, {{},                           {"pcmpestrm", "X* V, M, i8"},       {},                           {}}},
    {kMap0F3A,    0x61, {{},                           {"pcmpestri", "X* V, M, i8"},       {},                           {}}},
    {kMap0F3A,    0x62, {{},                           {"pcmpistrm", "X* V, M, i8"},       {},                           {}}},
    {kMap0F3A,    0x63, {{},                           {"pcmpistri", "X* V, M, i8"},       {},                           {}}},
    {kMap0F3A,    0xCC, {{"sha1rnds4", "X* V, M, i8"}, {},                                 {},                           {}}},
    {kMap0F3A,    0xDF, {{},                           {"aeskeygenassist", "X* V, M, i8"}, {},                           {}}},
};
// Rows are numbered from 1, so with n rows the last one has number n. The array has slots 0 to
// capacity - 1, hence the test is "less than" and not "at most".
static_assert(sizeof(kPrefixRowText) / sizeof(kPrefixRowText[0]) < kPrefixRowCapacity, "row 0 is no row");

// 3DNow! instructions (0F 0F ModRM suffix): the suffix byte and the mnemonic.
constexpr struct {
    // This byte follows the ModRM operand instead of standing before it. The operands are the same
    // for the whole family and come from the 0F 0F entry, "Q* P, M now3d"; the suffix only decides
    // the mnemonic.
    uint8_t suffix;
    const char* mnemonic;
} kNow3dText[] = {
    {0x0C, "pi2fw"},    {0x0D, "pi2fd"},    {0x1C, "pf2iw"},    {0x1D, "pf2id"},
    {0x8A, "pfnacc"},   {0x8E, "pfpnacc"},  {0x90, "pfcmpge"},  {0x94, "pfmin"},
    {0x96, "pfrcp"},    {0x97, "pfrsqrt"},  {0x9A, "pfsub"},    {0x9E, "pfadd"},
    {0xA0, "pfcmpgt"},  {0xA4, "pfmax"},    {0xA6, "pfrcpit1"}, {0xA7, "pfrsqit1"},
    {0xAA, "pfsubr"},   {0xAE, "pfacc"},    {0xB0, "pfcmpeq"},  {0xB4, "pfmul"},
    {0xB6, "pfrcpit2"}, {0xB7, "pmulhrw"},  {0xBB, "pswapd"},   {0xBF, "pavgusb"},
};
// Build reads exactly kNow3dEntries lines of this list. A shorter list would be read past its end,
// and the tail of a longer one would be dropped, so the constant has to change together with the
// list.
static_assert(sizeof(kNow3dText) / sizeof(kNow3dText[0]) == kNow3dEntries, "one entry per 3DNow! suffix");

// ExtensionTable rows: 0-15 the FPU escapes D8-DF (memory form, then register form), 16-19
// the D9 register forms with reg 4-7 (column rm), 20 F6, 21 F7, 22 FF, 23 and 24 0F 01, then
// the later groups of the two-byte map; 35-37 are pairs chosen by mod (column 0 memory,
// 1 register), 40 the DB register forms with reg other than 4.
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
    {{"fcmovb", "nil* st_stn"}, {"fcmove", "nil* st_stn"}, {"fcmovbe", "nil* st_stn"}, {"fcmovu", "nil* st_stn"},
     {"???", "nil"}, {"fucompp", "nil"}, {"???", "nil"}, {"???", "nil"}},
    // 6: DB memory
    {{"fild", "d* Mk"}, {"fisttp", "d* Mk"}, {"fist", "d* Mk"}, {"fistp", "d* Mk"},
     {"???", "nil"}, {"fld", "t* Mk"}, {"???", "nil"}, {"fstp", "t* Mk"}},
    // 7: DB register with reg 4 (column rm); the other reg values use row 40
    {{"feni", "nil"}, {"fdisi", "nil"}, {"fclex", "nil"}, {"finit", "nil"},
     {"fsetpm", "nil"}, {"???", "nil"}, {"???", "nil"}, {"???", "nil"}},
    // 8: DC memory
    {{"fadd", "q* Mk"}, {"fmul", "q* Mk"}, {"fcom", "q* Mk"}, {"fcomp", "q* Mk"},
     {"fsub", "q* Mk"}, {"fsubr", "q* Mk"}, {"fdiv", "q* Mk"}, {"fdivr", "q* Mk"}},
    // 9: DC register
    {{"fadd", "nil* stn_st"}, {"fmul", "nil* stn_st"}, {"fcom", "nil* stn"}, {"fcomp", "nil* stn"},
     {"fsub", "nil* stn_st"}, {"fsubr", "nil* stn_st"}, {"fdiv", "nil* stn_st"}, {"fdivr", "nil* stn_st"}},
    // 10: DD memory
    {{"fld", "q* Mk"}, {"fisttp", "q* Mk"}, {"fst", "q* Mk"}, {"fstp", "q* Mk"},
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
    {{"fild", "w* Mk"}, {"fisttp", "w* Mk"}, {"fist", "w* Mk"}, {"fistp", "w* Mk"},
     {"fbld", "t* Mk"}, {"fild", "q* Mk"}, {"fbstp", "t* Mk"}, {"fistp", "q* Mk"}},
    // 15: DF register
    {{"ffree", "nil* stn"}, {"fxch", "nil* stn"}, {"fst", "nil* stn"}, {"fstp", "nil* stn"},
     {"fstsw", "nil"}, {"fucomip", "nil* st_stn"}, {"fcomip", "nil* st_stn"}, {"???", "nil"}},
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
     {"smsw", "w* Mk"}, {"???", "nil"}, {"lmsw", "w* Mk"}, {"invlpg", "b* M"}},
    // 24: 0F 01 register
    {{"sgdt", "v* M"}, {"", "grprm(6)"}, {"", "grprm(7)"}, {"lidt", "v* M"},
     {"smsw", "w* Mk"}, {"???", "nil"}, {"lmsw", "w* Mk"}, {"", "grprm(8)"}},
    // 25: 0F 71 with mm
    {{"???", "nil"}, {"???", "nil"}, {"psrlw", "Q* M, i8"}, {"???", "nil"},
     {"psraw", "Q* M, i8"}, {"???", "nil"}, {"psllw", "Q* M, i8"}, {"???", "nil"}},
    // 26: 66 0F 71 with xmm
    {{"???", "nil"}, {"???", "nil"}, {"psrlw", "X* H M, i8"}, {"???", "nil"},
     {"psraw", "X* H M, i8"}, {"???", "nil"}, {"psllw", "X* H M, i8"}, {"???", "nil"}},
    // 27: 0F 72 with mm
    {{"???", "nil"}, {"???", "nil"}, {"psrld", "Q* M, i8"}, {"???", "nil"},
     {"psrad", "Q* M, i8"}, {"???", "nil"}, {"pslld", "Q* M, i8"}, {"???", "nil"}},
    // 28: 66 0F 72 with xmm
    {{"???", "nil"}, {"???", "nil"}, {"psrld", "X* H M, i8"}, {"???", "nil"},
     {"psrad", "X* H M, i8"}, {"???", "nil"}, {"pslld", "X* H M, i8"}, {"???", "nil"}},
    // 29: 0F 73 with mm
    {{"???", "nil"}, {"???", "nil"}, {"psrlq", "Q* M, i8"}, {"???", "nil"},
     {"???", "nil"}, {"???", "nil"}, {"psllq", "Q* M, i8"}, {"???", "nil"}},
    // 30: 66 0F 73 with xmm
    {{"???", "nil"}, {"???", "nil"}, {"psrlq", "X* H M, i8"}, {"psrldq", "X* H M, i8"},
     {"???", "nil"}, {"???", "nil"}, {"psllq", "X* H M, i8"}, {"pslldq", "X* H M, i8"}},
    // 31: 0F AE memory
    {{"fxsave", "v* M"}, {"fxrstor", "v* M"}, {"ldmxcsr", "d* Mk"}, {"stmxcsr", "d* Mk"},
     {"xsave", "v* M"}, {"xrstor", "v* M"}, {"xsaveopt", "v* M"}, {"clflush", "b* Mk"}},
    // 32: 0F AE register
    {{"???", "nil"}, {"???", "nil"}, {"???", "nil"}, {"???", "nil"},
     {"???", "nil"}, {"lfence", "nil"}, {"mfence", "nil"}, {"sfence", "nil"}},
    // 33: 0F 18
    {{"prefetchnta", "b* Mk"}, {"prefetcht0", "b* Mk"}, {"prefetcht1", "b* Mk"}, {"prefetcht2", "b* Mk"},
     {"nop", "v* Mk"}, {"nop", "v* Mk"}, {"nop", "v* Mk"}, {"nop", "v* Mk"}},
    // 34: 0F 0D
    {{"prefetch", "b* Mk"}, {"prefetchw", "b* Mk"}, {"prefetch", "b* Mk"}, {"prefetch", "b* Mk"},
     {"prefetch", "b* Mk"}, {"prefetch", "b* Mk"}, {"prefetch", "b* Mk"}, {"prefetch", "b* Mk"}},
    // 35: 0F 12 by mod
    {{"movlps", "Xq* V, H Mk"}, {"movhlps", "X* V, H M"}, {"???", "nil"}, {"???", "nil"},
     {"???", "nil"}, {"???", "nil"}, {"???", "nil"}, {"???", "nil"}},
    // 36: 0F 16 by mod
    {{"movhps", "Xq* V, H Mk"}, {"movlhps", "X* V, H M"}, {"???", "nil"}, {"???", "nil"},
     {"???", "nil"}, {"???", "nil"}, {"???", "nil"}, {"???", "nil"}},
    // 37: F3 0F 1E by mod
    {{"nop", "v* Mk"}, {"", "grprm(5)"}, {"???", "nil"}, {"???", "nil"},
     {"???", "nil"}, {"???", "nil"}, {"???", "nil"}, {"???", "nil"}},
    // 38: 0F C7 memory
    {{"cmpxchg8b", "q* Mk"}, {"cmpxchg8b", "q* Mk"}, {"cmpxchg8b", "q* Mk"}, {"cmpxchg8b", "q* Mk"},
     {"cmpxchg8b", "q* Mk"}, {"cmpxchg8b", "q* Mk"}, {"cmpxchg8b", "q* Mk"}, {"cmpxchg8b", "q* Mk"}},
    // 39: 0F C7 register
    {{"cmpxchg8b", "q* Mk"}, {"cmpxchg8b", "q* Mk"}, {"cmpxchg8b", "q* Mk"}, {"cmpxchg8b", "q* Mk"},
     {"cmpxchg8b", "q* Mk"}, {"cmpxchg8b", "q* Mk"}, {"rdrand", "v* Mk"}, {"rdseed", "v* Mk"}},
    // 40: DB register, reg other than 4
    {{"fcmovnb", "nil* st_stn"}, {"fcmovne", "nil* st_stn"}, {"fcmovnbe", "nil* st_stn"}, {"fcmovnu", "nil* st_stn"},
     {"???", "nil"}, {"fucomi", "nil* st_stn"}, {"fcomi", "nil* st_stn"}, {"???", "nil"}},
};

// clang-format on

// Builds the pool and the entries from the text tables, sharing equal templates.
class TableBuilder {
  public:
    // Fills the tables in an order that its own checks need. The one- and two-byte maps come
    // first, then the slots above them are preset to invalid, and the prefix rows follow, since
    // they test or replace entries made before. A builder is good for one run: a second one would
    // find the row numbers of the first in prefixRowOf and stop.
    constexpr OpcodeTables Build() {
        // These two loops set the layout: the one-byte map at 0 to 255 and the 0F map at 256 to
        // 511. Their entries may hand over in every way, because this is where prefixes, escapes,
        // the FPU bytes and the mandatory-prefix opcodes start their chains.
        for (size_t i = 0; i < 256; ++i) tables_.opcode[i] = Entry(kOneByteText[i], kAnyHandOver);
        for (size_t i = 0; i < 256; ++i) tables_.opcode[256 + i] = Entry(kTwoByteText[i], kAnyHandOver);
        // Made once and copied wherever it is needed. An entry is only a mnemonic pointer, a pool
        // offset and a length, so the copies all share the one template.
        const OpcodeEntry invalid = Entry(EntryText{"???", "nil"}, kNoHandOver);
        // The three-byte maps have no text list. Their mp entries are copies of this one, put in
        // place when a row of kPrefixRowText names the opcode.
        const OpcodeEntry selected = Entry(EntryText{"", "mp"}, kAnyHandOver);
        for (size_t i = 512; i < kOpcodeEntries; ++i) tables_.opcode[i] = invalid;
        // The cells are built with kNoHandOver, which makes this table the end of the chain: ext,
        // mod or another hand-over item in a cell stops the build. "grprm(5)" in row 37 is
        // accepted because grprm is not a hand-over item.
        for (size_t row = 0; row < kExtensionRows; ++row) {
            for (size_t column = 0; column < 8; ++column) {
                tables_.extension[row][column] = Entry(kExtensionText[row][column], kNoHandOver);
            }
        }
        // Row 0 is no row: all its columns are empty.
        size_t row = 1;
        for (const PrefixRowText& text : kPrefixRowText) {
            // Has to agree with the layout of the loops above. For a row of the one-byte or the 0F
            // map, a different index would make the mp test below look at another opcode's entry.
            const uint32_t index = OpcodeIndex(text.map, text.opcode);
            // Has to come before the test below, which expects an mp entry. For the one- and
            // two-byte maps the text list itself must say mp, so a row for an opcode that is a
            // plain instruction there is refused. The comparison needs OpcodeMap to order the
            // three-byte maps after the other two.
            if (text.map >= kMap0F38) tables_.opcode[index] = selected;
            // Every mandatory-prefix entry has one row, and every row its entry.
            if (!IsMandatory(tables_.opcode[index]) || tables_.prefixRowOf[index] != 0) MalformedTemplate();
            // The row for 90 gets number 1 and the row for 0F 10 gets number 2, which is noted for
            // opcode entry 256 + 16 = 272. A second row for the same opcode finds the number of
            // the first one and stops the build. The number is kept in one byte, so it must not go
            // above 255.
            tables_.prefixRowOf[index] = static_cast<uint8_t>(row);
            for (size_t column = 0; column < 4; ++column) {
                // An empty column keeps the null mnemonic it was initialised with; Entry must not
                // be called for it, since its operands pointer is null as well. Filled columns may
                // go on to the extension table but no further: 0F 71 uses ext(25) without a prefix
                // and ext(26) with 66.
                if (text.column[column].mnemonic != nullptr)
                    tables_.prefixRow[row].column[column] = Entry(text.column[column], kExtensionHandOver);
            }
            // Looks at the finished entry, so it has to follow the loop over the columns. The
            // three-byte maps may leave this column empty, as 0F 38 10 does, where only the form
            // with 66, pblendvb, is given.
            if (tables_.prefixRow[row].column[kColumnNone].mnemonic == nullptr && text.map <= kMap0F)
                MalformedTemplate();  // the fallback of the one- and two-byte maps
            ++row;
        }
        // The check in the other direction: an opcode marked mp whose row was forgotten would lead
        // to row 0, which is empty. It can only run when all rows have been placed, because until
        // then a missing number is normal.
        for (size_t i = 0; i < kOpcodeEntries; ++i) {
            if (IsMandatory(tables_.opcode[i]) && tables_.prefixRowOf[i] == 0) MalformedTemplate();
        }
        tables_.invalid = invalid;
        // The fixed text of the AVX opcodes the tables do not name; the operands follow
        // the common form so that ModRM and the immediate of map 0F 3A are consumed.
        tables_.vexFallback[0] = Entry(EntryText{"avx", "X* V, H M"}, kNoHandOver);
        // Differs from the first only by the immediate byte. If that byte were not consumed, the
        // length would come out one too small and the next instruction would be decoded from the
        // middle of this one.
        tables_.vexFallback[1] = Entry(EntryText{"avx", "X* V, H M, i8"}, kNoHandOver);
        // The entries get nil as their template because nothing is left to print after the suffix:
        // in "Q* P, M now3d" both operands come before it. Only the mnemonic of these entries
        // carries information.
        for (size_t i = 0; i < kNow3dEntries; ++i) {
            tables_.now3d[i].suffix = kNow3dText[i].suffix;
            tables_.now3d[i].entry = Entry(EntryText{kNow3dText[i].mnemonic, "nil"}, kNoHandOver);
        }
        // Returns a copy of the tables alone. The offsets, sizes and signatures that served to
        // find equal templates stay behind in the builder and take no room in the program.
        return tables_;
    }

  private:
    // Counts distinct templates, not entries. A new instruction with operands that already occur
    // costs nothing here; a new operand form takes one slot. Exceeding the limit stops the build
    // in Intern, and raising it enlarges only the builder's own arrays.
    static constexpr size_t kMaxTemplates = 192;

    // Which hand-overs an entry may make. The chain of tables is bounded: prefixes and escapes
    // lead to an opcode entry, a mandatory-prefix entry to a row, a row's entry at most to an
    // extension entry, and an extension entry never hands over again.
    enum HandOvers { kAnyHandOver, kExtensionHandOver, kNoHandOver };

    // Looks at the first template byte only, and can compare it unmasked because mp stands alone
    // and, as a hand-over item, gets neither a separator nor an end mark. A template that put an
    // item before it, such as "v* mp", would not be recognised here, and its prefix row would stop
    // the build.
    constexpr bool IsMandatory(const OpcodeEntry& entry) const {
        return tables_.pool[entry.templateOffset] == (kActMandatory);
    }

    // Judges an item by the table its entry goes into. Items that do not hand over fit everywhere.
    // A prefix row may use ext, extm and mod only, so it cannot lead to another prefix row or back
    // to an escape. The longest way from an mp entry is therefore its row and then one extension
    // cell, and no templates can send the decoder round in a circle there.
    static constexpr bool Allowed(uint8_t action, HandOvers handOvers) {
        if (!IsHandOver(action)) return true;
        if (handOvers == kNoHandOver) return false;
        if (handOvers == kExtensionHandOver)
            return action == kActExt || action == kActExtMod || action == kActModPair;
        return true;
    }

    // Masks the byte itself, so it can be given a bare action code or a whole template byte with
    // its separator bits.
    static constexpr bool TakesArgument(uint8_t action) { return kArgumentTaken.flag[action & kActionMask]; }

    // Makes one table entry: it parses the operands, tests each item against what this table may
    // do, and interns the result. The mnemonic is kept as a pointer, not copied, which works
    // because the texts are string literals and last as long as the program. Equal templates give
    // equal offsets, so two entries can differ in the mnemonic alone.
    constexpr OpcodeEntry Entry(const EntryText& text, HandOvers handOvers) {
        const ParsedTemplate parsed = ParseTemplate(text.operands);
        for (size_t i = 0; i < parsed.size; ++i) {
            const uint8_t action = parsed.bytes[i] & kActionMask;
            if (!Allowed(action, handOvers)) MalformedTemplate();
            // Steps over the argument byte. Without this, the 20 of ext(20) would be tested as if
            // it were an action code, and whether the template passed would depend on which action
            // happens to have that number.
            if (TakesArgument(action)) ++i;
        }
        const size_t length = TextLength(text.mnemonic);
        // aeskeygenassist has exactly 15 letters and is the longest name that fits. An empty
        // mnemonic has length 0 and passes.
        if (length > 15) MalformedTemplate();
        return OpcodeEntry{text.mnemonic, Intern(parsed), static_cast<uint8_t>(length)};
    }

    // A quick hash that spares byte comparisons in Intern. It starts from the size and multiplies
    // by 131 before adding each byte, so the order of the bytes counts. Two bytes x and y give (2
    // * 131 + x) * 131 + y = 34322 + 131x + y. Unsigned arithmetic wraps on overflow, which is
    // well defined and does no harm, since equal templates still get equal values.
    static constexpr uint32_t Signature(const ParsedTemplate& parsed) {
        uint32_t signature = static_cast<uint32_t>(parsed.size);
        for (size_t i = 0; i < parsed.size; ++i) signature = signature * 131u + parsed.bytes[i];
        return signature;
    }

    // Returns the pool offset of the template and appends it only when no equal one is stored. In
    // the one-byte list "b* M, r8" takes offsets 0 to 2, the next three templates 3 to 11, "AL,
    // i8" 12 and 13, "ACC, iv" 14 and 15, and sro 16. The pop at 07 then gets 16 again, and the or
    // at 08 gets 0.
    constexpr uint16_t Intern(const ParsedTemplate& parsed) {
        const uint32_t signature = Signature(parsed);
        for (size_t t = 0; t < templateCount_; ++t) {
            // Different templates can have the same signature, so this only rules candidates out
            // and the bytes decide. Equal sizes also keep the comparison below within the stored
            // template instead of letting it run on into its neighbour.
            if (signatures_[t] != signature || sizes_[t] != parsed.size) continue;
            bool same = true;
            for (size_t i = 0; i < parsed.size && same; ++i)
                same = tables_.pool[offsets_[t] + i] == parsed.bytes[i];
            // From here on several entries depend on the same bytes, so a pool byte must not be
            // changed once it is written.
            if (same) return offsets_[t];
        }
        // Both limits are tested before anything is written. poolSize_ does not exceed the
        // capacity, because this test comes before each append, so the subtraction cannot wrap
        // below zero.
        if (templateCount_ == kMaxTemplates || parsed.size > kTemplatePoolCapacity - poolSize_)
            MalformedTemplate();
        // Taken before the copy below moves poolSize_, so it is the place where the new template
        // starts. The cast keeps the value as long as kTemplatePoolCapacity is no larger than
        // 65536.
        offsets_[templateCount_] = static_cast<uint16_t>(poolSize_);
        sizes_[templateCount_] = parsed.size;
        signatures_[templateCount_] = signature;
        ++templateCount_;
        // Templates lie back to back with nothing between them. A reader recognises the end of one
        // by its end mark or its hand-over item, so losing either would make it run on into the
        // next template.
        for (size_t i = 0; i < parsed.size; ++i) tables_.pool[poolSize_++] = parsed.bytes[i];
        // poolSize_ now lies behind the template, so the size is taken off again to get its start.
        // After the second template of the one-byte list this is 6 - 3 = 3.
        return static_cast<uint16_t>(poolSize_ - parsed.size);
    }

    // Starts all zero, and Build depends on it: 0 in prefixRowOf means that no row has been
    // assigned yet, and a prefix column that is not filled keeps its null mnemonic.
    OpcodeTables tables_{};
    // offsets_, sizes_ and signatures_ belong together: index t describes the same distinct
    // template in all three, and only indexes below templateCount_ hold valid data.
    uint16_t offsets_[kMaxTemplates] = {};
    size_t sizes_[kMaxTemplates] = {};
    uint32_t signatures_[kMaxTemplates] = {};
    size_t templateCount_ = 0;
    // The number of pool bytes in use, which is also the offset that the next new template will
    // get.
    size_t poolSize_ = 0;
};

// Runs the builder as a temporary object, so that its bookkeeping ends with the call and only the
// returned tables remain.
constexpr OpcodeTables BuildTables() {
    return TableBuilder().Build();
}

}  // namespace

// constexpr forces the compiler to carry out the whole build here, so a MalformedTemplate call
// that is reached becomes a compile error. With plain const the compiler could fall back to
// running the builder at program start, where MalformedTemplate does nothing and a mistake in the
// text would go unnoticed. It also means that the tables are complete before any dynamic
// initialiser runs.
constexpr OpcodeTables kOpcodeTables = BuildTables();

// row   reg 0-7
const char* const kGroupMnemonics[kGroupRows][8] = {
    {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"},
    {"rol", "ror", "rcl", "rcr", "shl", "shr", "???", "sar"},
    {"inc", "dec", "???", "???", "???", "???", "???", "???"},
    {"sldt", "str", "lldt", "ltr", "verr", "verw", "???", "???"},
    {"???", "???", "???", "???", "bt", "bts", "btr", "btc"},
    {"nop", "nop", "endbr64", "endbr32", "nop", "nop", "nop", "nop"},
    {"monitor", "mwait", "clac", "stac", "???", "???", "???", "encls"},
    {"xgetbv", "xsetbv", "???", "???", "vmfunc", "xend", "xtest", "enclu"},
    {"swapgs", "rdtscp", "monitorx", "mwaitx", "clzero", "rdpru", "???", "???"},
};

}  // namespace zkexhand
