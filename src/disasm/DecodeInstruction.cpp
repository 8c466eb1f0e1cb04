#include "disasm/DecodeInstruction.h"

#include <cstring>

#include "base/Hex.h"
#include "disasm/OpcodeTable.h"

namespace zkexhand {

namespace {

// The instruction copy has room past the 16 copied bytes: a decode that runs past them
// (only after a long prefix run) reads zeros there, and one that runs past the room reads
// zeros too. Such an instruction never fits, so none of this reaches a successful line.
constexpr uint32_t kCopyRoom = 32;

// A text with a fixed capacity; appends past it are cut, never written outside. The array
// has kCopyChunk characters of slack so that whole chunks can be copied out of it.
constexpr uint32_t kCopyChunk = 16;

template <uint32_t Capacity>
struct FixedText {
    char chars[Capacity + kCopyChunk];
    uint32_t size = 0;

    void Clear() { size = 0; }
    void Push(char c) {
        if (size < Capacity) chars[size++] = c;
    }
    // Room for n more characters, or null (then nothing is written).
    char* Reserve(uint32_t n) {
        if (n > Capacity - size) return nullptr;
        char* at = chars + size;
        size += n;
        return at;
    }
    void Append(const char* text, uint32_t length) {
        if (length > Capacity - size) length = Capacity - size;
        for (uint32_t i = 0; i < length; ++i) chars[size + i] = text[i];
        size += length;
    }
    void Append(const char* text) { Append(text, static_cast<uint32_t>(std::strlen(text))); }
};

// 16 prefixes of at most "repne " and a blank each make 112 characters.
constexpr uint32_t kPrefixTextSize = 128;
constexpr uint32_t kMnemonicTextSize = 32;
constexpr uint32_t kModRmTextSize = 64;
constexpr uint32_t kOperandTextSize = 160;

// What the ModRM register form names: a general register (by the size items), mm or xmm.
enum RegisterClass : uint8_t { kClassGeneral, kClassMmx, kClassXmm };

// VEX and EVEX: the fields the templates read.
struct VexFields {
    bool present;
    bool evex;
    uint8_t pp;    // the implied prefix column
    uint8_t vvvv;  // register number (already inverted, low three bits)
    uint8_t l;     // vector length: 0 xmm, 1 ymm, 2 zmm
};

// The working state of one decode. It lives on the stack of DecodeInstruction, so decodes
// share nothing and any number may run at once.
struct DecodeState {
    // The instruction's bytes, zeros past those available.
    uint8_t bytes[kCopyRoom] = {};
    uint32_t next = 0;  // offset in bytes of the next byte to fetch
    uint32_t address = 0;
    const uint8_t* item = nullptr;  // the next item of the running template
    uint8_t opcode = 0;
    uint8_t map = kMapOneByte;  // OpcodeMap of the opcode byte
    RegisterClass rmClass = kClassGeneral;
    uint8_t vectorLength = 0;     // 0 xmm, 1 ymm, 2 zmm: the width the vector registers are named at
    bool sawOperandSize = false;  // a 66 prefix came before the opcode
    uint8_t repeat = 0;           // the last F2 or F3 prefix, or 0
    VexFields vex = {};
    uint8_t prefixBytes[kCopyRoom];  // F0, F2 and F3 in order, to rebuild the prefix text
    uint32_t prefixCount = 0;
    uint8_t mod = 0, reg = 0, rm = 0;
    bool operand32 = true;
    uint32_t operandBytes = 4;
    bool address32 = true;
    uint32_t addressBytes = 4;
    uint32_t memorySize = 0;
    const char* keyword = "";
    bool wordSource = false;
    const OpcodeEntry* segment = nullptr;
    bool modRmDecoded = false;
    FixedText<kMnemonicTextSize> mnemonic;
    FixedText<kOperandTextSize> operand;
    FixedText<kPrefixTextSize> prefix;
    FixedText<kModRmTextSize> modRm;
};

// The longest line: a base of at most 41 (address, blank, 16 bytes), a second column of at
// most prefix + first column + 1, then the mnemonic, a blank and the operands; the chunked
// copies may write one chunk further.
constexpr uint32_t kLongestLine =
    41 + (kPrefixTextSize + 42 + 1) + kMnemonicTextSize + 1 + kOperandTextSize + kCopyChunk;
static_assert(kLongestLine < kDecodeTextSize, "every line fits the caller's buffer");

// An entry hands over at most once per consumed byte, plus the two steps that read no byte
// (mandatory prefix, then extension row, which the table builder bounds), and the bytes end
// in zeros, which are no prefix; this bound only guards against a table mistake.
constexpr uint32_t kMaxItemsPerInstruction = 256;

uint8_t Fetch(DecodeState& state) {
    const uint32_t at = state.next++;
    return at < kCopyRoom ? state.bytes[at] : 0;
}

uint32_t FetchValue(DecodeState& state, uint32_t bytes) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < bytes; ++i) value |= static_cast<uint32_t>(Fetch(state)) << (8 * i);
    return value;
}

// The argument byte of the running template's current item.
uint8_t Argument(DecodeState& state) {
    return *state.item++;
}

template <uint32_t N>
void AppendHex(FixedText<N>& text, uint32_t value, uint32_t digits) {
    if (char* out = text.Reserve(digits)) WriteHex(out, value, digits, kLowerHexDigits);
}

template <uint32_t N>
void AppendAddress(FixedText<N>& text, uint32_t value) {
    AppendHex(text, value, 8);
}

// "0x" and the hex digits without leading zeros, at least one.
template <uint32_t N>
void AppendImmediate(FixedText<N>& text, uint32_t value) {
    const uint32_t digits = HexDigitCount(value);
    if (char* out = text.Reserve(digits + 2)) {
        out[0] = '0';
        out[1] = 'x';
        WriteHex(out + 2, value, digits, kLowerHexDigits);
    }
}

template <uint32_t N>
void AppendRegister(FixedText<N>& text, const char* names, uint32_t number, bool dword) {
    if (dword) text.Push('e');
    text.Append(names + 2 * (number & 7), 2);
}

template <uint32_t N>
void AppendVectorRegister(const DecodeState& state, FixedText<N>& text, RegisterClass kind, uint32_t number) {
    if (kind == kClassMmx) {
        text.Append("mm", 2);
    } else {
        text.Push("xyz"[state.vectorLength]);
        text.Append("mm", 2);
    }
    text.Push(static_cast<char>('0' + (number & 7)));
}

void AppendDisplacement8(DecodeState& state, uint8_t value) {
    if (value == 0) return;
    if (value & 0x80) {
        state.modRm.Push('-');
        AppendImmediate(state.modRm, 0x100u - value);
    } else {
        state.modRm.Push('+');
        AppendImmediate(state.modRm, value);
    }
}

void AppendDisplacement(DecodeState& state, uint32_t value) {
    if (value == 0) return;
    state.modRm.Push('+');
    AppendImmediate(state.modRm, value);
}

void DecodeModRm32(DecodeState& state) {
    FixedText<kModRmTextSize>& text = state.modRm;
    bool hasSib = false;
    uint8_t scale = 0;
    uint8_t index = 4;
    if (state.rm == 4) {
        const uint8_t sib = Fetch(state);
        scale = sib >> 6;
        index = (sib >> 3) & 7;
        state.rm = sib & 7;
        hasSib = true;
    }
    text.Push('[');
    if (state.mod == 0 && state.rm == 5)
        AppendAddress(text, FetchValue(state, 4));
    else
        text.Append(kAddressRegisterNames[state.rm], 3);
    if (hasSib && index != 4) {
        text.Push('+');
        text.Append(kAddressRegisterNames[index], 3);
        if (scale != 0) {
            text.Push('*');
            text.Push("248"[scale - 1]);
        }
    }
    if (state.mod == 1)
        AppendDisplacement8(state, Fetch(state));
    else if (state.mod == 2)
        AppendDisplacement(state, FetchValue(state, 4));
    text.Push(']');
}

void DecodeModRm16(DecodeState& state) {
    FixedText<kModRmTextSize>& text = state.modRm;
    text.Push('[');
    if (state.mod == 0 && state.rm == 6)
        AppendAddress(text, FetchValue(state, 2));
    else
        text.Append(kAddress16Forms[state.rm]);
    if (state.mod == 1)
        AppendDisplacement8(state, Fetch(state));
    else if (state.mod == 2)
        AppendDisplacement(state, FetchValue(state, 2));
    text.Push(']');
}

void DecodeModRm(DecodeState& state) {
    state.modRmDecoded = true;
    const uint8_t modRm = Fetch(state);
    state.mod = modRm >> 6;
    state.reg = (modRm >> 3) & 7;
    state.rm = modRm & 7;
    if (state.mod == 3) {
        if (state.rmClass != kClassGeneral)
            AppendVectorRegister(state, state.modRm, state.rmClass, state.rm);
        else if (state.memorySize <= 1)
            AppendRegister(state.modRm, kByteRegisterNames, state.rm, false);
        else
            AppendRegister(state.modRm, kWordRegisterNames, state.rm, state.operand32 && !state.wordSource);
        state.memorySize = 0;
    } else if (state.address32) {
        DecodeModRm32(state);
    } else {
        DecodeModRm16(state);
    }
}

void SetMemorySize(DecodeState& state, uint32_t size, uint32_t keyword) {
    state.memorySize = size;
    state.keyword = kSizeKeywords[keyword];
}

// Sizes of vector operands: the register class of the ModRM register form, and for X the
// vector length of VEX and EVEX (16, 32 or 64 bytes).
void SetVectorSize(DecodeState& state, RegisterClass kind, uint32_t size, uint32_t keyword, bool scalable) {
    state.rmClass = kind;
    state.vectorLength = scalable ? state.vex.l : 0;
    SetMemorySize(state, size << state.vectorLength, keyword + state.vectorLength);
}

void AppendSegmentOverride(DecodeState& state) {
    if (state.segment != nullptr)
        state.operand.Append(state.segment->mnemonic, state.segment->mnemonicLength);
}

void AppendModRmOperand(DecodeState& state) {
    AppendSegmentOverride(state);
    state.operand.Append(state.modRm.chars, state.modRm.size);
}

void AppendSegmentRegister(DecodeState& state, uint32_t number) {
    // 8C and 8E with reg 6 or 7 name no segment register; the operand shows "???" as other
    // invalid parts of an instruction do.
    if (number > 5) {
        state.operand.Append("???", 3);
        return;
    }
    state.operand.Push(kSegmentLetters[number]);
    state.operand.Push('s');
}

void AppendTarget(DecodeState& state, uint32_t displacement) {
    const uint32_t target = state.address + state.next + displacement;
    AppendAddress(state.operand, state.address32 ? target : (target & 0xFFFF));
}

void AppendFpuRegister(DecodeState& state, const char* pattern, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
        state.operand.Push(pattern[i] == '0' ? static_cast<char>('0' + state.rm) : pattern[i]);
}

// What the runner does after an action: apply the item's separator, or start on the
// template of the entry the action entered.
enum class Flow : uint8_t { Separate, Entered };

Flow Run(DecodeState& state, const uint8_t* templateItems) {
    state.item = templateItems;
    return Flow::Entered;
}

// Continues with another entry: its mnemonic joins the mnemonic text and its template runs.
Flow Enter(DecodeState& state, const OpcodeEntry& entry) {
    state.mnemonic.Append(entry.mnemonic, entry.mnemonicLength);
    return Run(state, TemplateOf(entry));
}

Flow EnterNextOpcode(DecodeState& state) {
    state.opcode = Fetch(state);
    state.map = kMapOneByte;
    return Enter(state, OpcodeTable(state.opcode));
}

Flow EnterMap(DecodeState& state, uint8_t map) {
    state.opcode = Fetch(state);
    state.map = map;
    return Enter(state, OpcodeTable(OpcodeIndex(static_cast<OpcodeMap>(map), state.opcode)));
}

// The prefix text without the rep and repne that became part of the instruction.
void DropRepeatPrefixes(DecodeState& state) {
    state.prefix.Clear();
    for (uint32_t i = 0; i < state.prefixCount; ++i) {
        const uint8_t byte = state.prefixBytes[i];
        if (byte == 0xF2 || byte == 0xF3) continue;
        const OpcodeEntry& entry = OpcodeTable(byte);
        if (state.prefix.size != 0) state.prefix.Push(' ');
        state.prefix.Append(entry.mnemonic, entry.mnemonicLength);
    }
}

// A mandatory-prefix entry: VEX and EVEX give the column; otherwise the last F2 or F3 selects
// its column when it has an instruction, then 66, then no prefix, and a prefix that selected
// nothing keeps its own meaning.
Flow EnterMandatory(DecodeState& state) {
    const uint32_t index = OpcodeIndex(static_cast<OpcodeMap>(state.map), state.opcode);
    if (state.vex.present) {
        const OpcodeEntry* entry = PrefixTable(index, state.vex.pp);
        if (entry == nullptr) return Enter(state, kOpcodeTables.vexFallback[state.map == kMap0F3A ? 1 : 0]);
        state.mnemonic.Push('v');
        return Enter(state, *entry);
    }
    if (state.repeat != 0) {
        if (const OpcodeEntry* entry = PrefixTable(index, state.repeat == 0xF3 ? kColumnF3 : kColumnF2)) {
            DropRepeatPrefixes(state);
            return Enter(state, *entry);
        }
    }
    if (state.sawOperandSize) {
        if (const OpcodeEntry* entry = PrefixTable(index, kColumn66)) {
            state.operand32 = true;
            state.operandBytes = 4;
            return Enter(state, *entry);
        }
    }
    const OpcodeEntry* entry = PrefixTable(index, kColumnNone);
    return Enter(state, entry != nullptr ? *entry : kOpcodeTables.invalid);
}

// C5, C4 and 62 are les, lds and bound unless the next byte would be a ModRM byte of mod 3,
// which 32-bit code cannot use for them: then they start a VEX (2 or 3 bytes) or EVEX
// (4 bytes) prefix, and the opcode after it is decoded from its map with the prefix column
// the prefix implies. Stays in the template when the bytes are the legacy instruction.
Flow EnterVex(DecodeState& state, uint8_t kind) {
    const uint32_t at = state.next;
    if (at >= kCopyRoom || (state.bytes[at] & 0xC0) != 0xC0) return Flow::Separate;
    VexFields& vex = state.vex;
    vex.present = true;
    uint8_t map = kMap0F;
    uint8_t last = 0;
    if (kind == 2) {
        last = Fetch(state);
    } else if (kind == 3) {
        map = Fetch(state) & 0x1F;
        last = Fetch(state);
    } else {
        vex.evex = true;
        map = Fetch(state) & 0x07;
        last = Fetch(state);
    }
    vex.pp = last & 3;
    vex.vvvv = static_cast<uint8_t>((~last >> 3) & 7);
    vex.l = (last >> 2) & 1;
    if (vex.evex) {
        const uint8_t p2 = Fetch(state);
        vex.l = (p2 >> 5) & 3;
        if (vex.l == 3) vex.l = 2;
    }
    state.mnemonic.Clear();
    if (map < kMap0F || map > kMap0F3A) {
        state.opcode = Fetch(state);
        return Enter(state, kOpcodeTables.vexFallback[0]);
    }
    state.opcode = Fetch(state);
    state.map = map;
    const uint32_t index = OpcodeIndex(static_cast<OpcodeMap>(map), state.opcode);
    if (map == kMap0F && state.opcode == 0x77) {
        // vzeroupper and vzeroall share the opcode of emms.
        state.mnemonic.Append(vex.l != 0 ? "vzeroall" : "vzeroupper");
        return Run(state, TemplateOf(kOpcodeTables.invalid));
    }
    if (*TemplateOf(OpcodeTable(index)) == kActMandatory) return EnterMandatory(state);
    return Enter(state, kOpcodeTables.vexFallback[map == kMap0F3A ? 1 : 0]);
}

// DB register forms other than DB E0-E7 (fcmovcc, fucomi, fcomi).
constexpr uint32_t kDbRegisterRow = 40;

Flow EnterFpu(DecodeState& state) {
    uint32_t row = 2u * (state.opcode & 7);
    uint32_t column = state.reg;
    if (state.mod == 3) {
        ++row;
        if (row == 3 && state.reg >= 4) {
            row = 12u + state.reg;
            column = state.rm;
        } else if (row == 7 && state.reg == 4) {
            column = state.rm;
        } else if (row == 7) {
            row = kDbRegisterRow;
        }
    }
    return Enter(state, ExtensionTable(row, column));
}

// The actions of the templates, one function each, named after their TemplateAction; the
// comments there say what each one does. An action reads its argument byte, if it has one,
// with Argument.

Flow ActFar(DecodeState& state) {
    const uint32_t offset = FetchValue(state, state.operandBytes);
    AppendHex(state.operand, FetchValue(state, 2), 4);
    state.operand.Push(':');
    AppendAddress(state.operand, offset);
    return Flow::Separate;
}

Flow ActAsz(DecodeState& state) {
    state.address32 = false;
    state.addressBytes = 2;
    return EnterNextOpcode(state);
}

Flow ActAl(DecodeState& state) {
    state.operand.Append("al", 2);
    return Flow::Separate;
}

// pusha, popa, insw, outsw, cbw, cwd, pushf, popf, iret: with 32-bit operands the mnemonic
// keeps k characters and takes the dword ending.
Flow ActDw(DecodeState& state) {
    const uint8_t k = Argument(state);
    if (!state.operand32) return Flow::Separate;
    if (state.mnemonic.size > k) state.mnemonic.size = k;
    if (k == 0)
        state.mnemonic.Append("cwde", 4);
    else if (k == 1)
        state.mnemonic.Append("dq", 2);
    else
        state.mnemonic.Push('d');
    return Flow::Separate;
}

Flow ActAcc(DecodeState& state) {
    if (state.operand32) state.operand.Push('e');
    state.operand.Append("ax", 2);
    return Flow::Separate;
}

Flow ActR8Opcode(DecodeState& state) {
    AppendRegister(state.operand, kByteRegisterNames, state.opcode, false);
    return Flow::Separate;
}

Flow ActR8(DecodeState& state) {
    AppendRegister(state.operand, kByteRegisterNames, state.reg, false);
    return Flow::Separate;
}

Flow ActR8Fixed(DecodeState& state) {
    AppendRegister(state.operand, kByteRegisterNames, Argument(state), false);
    return Flow::Separate;
}

// byte, word, dword, qword, tbyte: the memory operand's size and its keyword's index.
template <uint32_t Size, uint32_t Keyword>
Flow ActSize(DecodeState& state) {
    SetMemorySize(state, Size, Keyword);
    return Flow::Separate;
}

Flow ActChar(DecodeState& state) {
    state.operand.Push(static_cast<char>(Argument(state)));
    return Flow::Separate;
}

Flow ActCr(DecodeState& state) {
    state.operand.Push((state.opcode & 4) ? 't' : (state.opcode & 1) ? 'd' : 'c');
    state.operand.Push('r');
    state.operand.Push(static_cast<char>('0' + state.reg));
    return Flow::Separate;
}

Flow ActDword32(DecodeState& state) {
    state.operand32 = true;
    state.operandBytes = 4;
    SetMemorySize(state, 4, 2);
    return Flow::Separate;
}

Flow ActFpu(DecodeState& state) {
    return EnterFpu(state);
}

Flow ActPointer(DecodeState& state) {
    if (state.operand32)
        SetMemorySize(state, 6, 3);
    else
        SetMemorySize(state, 4, 2);
    return Flow::Separate;
}

Flow ActGroup(DecodeState& state) {
    state.mnemonic.Append(GroupMnemonics(Argument(state), state.reg));
    return Flow::Separate;
}

Flow ActExt(DecodeState& state) {
    return Enter(state, ExtensionTable(Argument(state), state.reg));
}

Flow ActImm8(DecodeState& state) {
    if (state.opcode == 0xD4 || state.opcode == 0xD5) {
        // aam and aad: base 10 is the plain form; any other base is not shown.
        if (Fetch(state) != 0x0A) state.operand.Append("???", 3);
        return Flow::Separate;
    }
    state.operandBytes = 1;
    AppendImmediate(state.operand, Fetch(state));
    return Flow::Separate;
}

Flow ActStN(DecodeState& state) {
    AppendFpuRegister(state, kStNPattern, 5);
    return Flow::Separate;
}

Flow ActStNSt(DecodeState& state) {
    AppendFpuRegister(state, kStNStPattern, 8);
    return Flow::Separate;
}

Flow ActImmV(DecodeState& state) {
    AppendImmediate(state.operand, FetchValue(state, state.operandBytes));
    return Flow::Separate;
}

Flow ActImm16(DecodeState& state) {
    state.operandBytes = 2;
    AppendImmediate(state.operand, FetchValue(state, 2));
    return Flow::Separate;
}

Flow ActModRmSized(DecodeState& state) {
    if (state.mod == 3)
        state.memorySize = 0;
    else if (state.memorySize != 0)
        state.operand.Append(state.keyword);
    AppendModRmOperand(state);
    return Flow::Separate;
}

Flow ActModRm(DecodeState& state) {
    AppendModRmOperand(state);
    return Flow::Separate;
}

Flow ActNil(DecodeState&) {
    return Flow::Separate;
}

Flow ActMemOffset(DecodeState& state) {
    AppendSegmentOverride(state);
    state.operand.Push('[');
    AppendAddress(state.operand, FetchValue(state, state.addressBytes));
    state.operand.Push(']');
    return Flow::Separate;
}

Flow ActEsc(DecodeState& state) {
    const uint8_t second = Fetch(state);
    state.wordSource = second == 0xB7 || second == 0xBF;
    state.opcode = second;
    state.map = kMap0F;
    return Enter(state, OpcodeTable(TwoByteIndex(second)));
}

Flow ActOsz(DecodeState& state) {
    state.sawOperandSize = true;
    state.operand32 = false;
    state.operandBytes = 2;
    return EnterNextOpcode(state);
}

Flow ActRelV(DecodeState& state) {
    AppendTarget(state, FetchValue(state, state.addressBytes));
    return Flow::Separate;
}

Flow ActRel8(DecodeState& state) {
    if (state.opcode == 0xE3 && state.address32) {
        state.mnemonic.Clear();
        state.mnemonic.Append("jecxz", 5);
    }
    const int8_t displacement = static_cast<int8_t>(Fetch(state));
    AppendTarget(state, static_cast<uint32_t>(static_cast<int32_t>(displacement)));
    return Flow::Separate;
}

Flow ActPrefix(DecodeState& state) {
    if (state.prefixCount < kCopyRoom) state.prefixBytes[state.prefixCount++] = state.opcode;
    if (state.opcode != 0xF0) state.repeat = state.opcode;
    if (state.prefix.size != 0) state.prefix.Push(' ');
    state.prefix.Append(state.mnemonic.chars, state.mnemonic.size);
    state.mnemonic.Clear();
    return EnterNextOpcode(state);
}

Flow ActSegment(DecodeState& state) {
    state.segment = &OpcodeTable(state.opcode);
    state.mnemonic.Clear();
    return EnterNextOpcode(state);
}

Flow ActSregOpcode(DecodeState& state) {
    AppendSegmentRegister(state, (state.opcode >> 3) & 7);
    return Flow::Separate;
}

Flow ActSreg(DecodeState& state) {
    AppendSegmentRegister(state, state.reg);
    return Flow::Separate;
}

Flow ActStStN(DecodeState& state) {
    state.operand.Append(kStPrefix, 3);
    AppendFpuRegister(state, kStNPattern, 5);
    return Flow::Separate;
}

Flow ActString(DecodeState& state) {
    if ((state.opcode & 1) && state.operand32 && state.mnemonic.size >= 5) state.mnemonic.chars[4] = 'd';
    return Flow::Separate;
}

Flow ActHex8(DecodeState& state) {
    AppendHex(state.operand, Fetch(state), 2);
    return Flow::Separate;
}

Flow ActVword(DecodeState& state) {
    if (state.operand32)
        SetMemorySize(state, 4, 2);
    else
        SetMemorySize(state, 2, 1);
    return Flow::Separate;
}

Flow ActRvOpcode(DecodeState& state) {
    AppendRegister(state.operand, kWordRegisterNames, state.opcode, state.operand32);
    return Flow::Separate;
}

Flow ActRv(DecodeState& state) {
    AppendRegister(state.operand, kWordRegisterNames, state.reg, state.operand32);
    return Flow::Separate;
}

Flow ActR16(DecodeState& state) {
    AppendRegister(state.operand, kWordRegisterNames, Argument(state), false);
    return Flow::Separate;
}

// The vector sizes: the ModRM register's class, the memory size and keyword index, and
// whether VEX.L scales them.
template <RegisterClass Kind, uint32_t Size, uint32_t Keyword, bool Scalable>
Flow ActVector(DecodeState& state) {
    SetVectorSize(state, Kind, Size, Keyword, Scalable);
    return Flow::Separate;
}

template <RegisterClass Kind>
Flow ActVectorReg(DecodeState& state) {
    AppendVectorRegister(state, state.operand, Kind, state.reg);
    return Flow::Separate;
}

Flow ActVexReg(DecodeState& state) {
    if (state.vex.present) {
        AppendVectorRegister(state, state.operand, kClassXmm, state.vex.vvvv);
        state.operand.Push(',');
    }
    return Flow::Separate;
}

Flow ActMandatory(DecodeState& state) {
    return EnterMandatory(state);
}

Flow ActEsc3(DecodeState& state) {
    return EnterMap(state, Argument(state) == 0 ? kMap0F38 : kMap0F3A);
}

Flow ActExtMod(DecodeState& state) {
    const uint8_t row = Argument(state);
    return Enter(state, ExtensionTable(row + (state.mod == 3 ? 1u : 0u), state.reg));
}

Flow ActModPair(DecodeState& state) {
    return Enter(state, ExtensionTable(Argument(state), state.mod == 3 ? 1u : 0u));
}

Flow ActGroupRm(DecodeState& state) {
    state.mnemonic.Append(GroupMnemonics(Argument(state), state.rm));
    return Flow::Separate;
}

Flow ActVex(DecodeState& state) {
    return EnterVex(state, Argument(state));
}

Flow ActNow3d(DecodeState& state) {
    const OpcodeEntry* entry = Now3dTable(Fetch(state));
    state.mnemonic.Append(entry != nullptr ? entry->mnemonic : "???");
    return Flow::Separate;
}

using Action = Flow (*)(DecodeState&);

struct ActionTable {
    Action of[kActionMask + 1];  // null: no such action
};

constexpr ActionTable MakeActionTable() {
    ActionTable table{};
    table.of[kActFar] = ActFar;
    table.of[kActAsz] = ActAsz;
    table.of[kActAl] = ActAl;
    table.of[kActDw] = ActDw;
    table.of[kActAcc] = ActAcc;
    table.of[kActR8Opcode] = ActR8Opcode;
    table.of[kActR8] = ActR8;
    table.of[kActR8Fixed] = ActR8Fixed;
    table.of[kActByte] = ActSize<1, 0>;
    table.of[kActChar] = ActChar;
    table.of[kActCr] = ActCr;
    table.of[kActDword] = ActSize<4, 2>;
    table.of[kActDword32] = ActDword32;
    table.of[kActFpu] = ActFpu;
    table.of[kActPointer] = ActPointer;
    table.of[kActGroup] = ActGroup;
    table.of[kActExt] = ActExt;
    table.of[kActImm8] = ActImm8;
    table.of[kActStN] = ActStN;
    table.of[kActStNSt] = ActStNSt;
    table.of[kActImmV] = ActImmV;
    table.of[kActImm16] = ActImm16;
    table.of[kActModRmSized] = ActModRmSized;
    table.of[kActModRm] = ActModRm;
    table.of[kActNil] = ActNil;
    table.of[kActMemOffset] = ActMemOffset;
    table.of[kActEsc] = ActEsc;
    table.of[kActOsz] = ActOsz;
    table.of[kActQword] = ActSize<8, 4>;
    table.of[kActRelV] = ActRelV;
    table.of[kActRel8] = ActRel8;
    table.of[kActPrefix] = ActPrefix;
    table.of[kActSegment] = ActSegment;
    table.of[kActSregOpcode] = ActSregOpcode;
    table.of[kActSreg] = ActSreg;
    table.of[kActStStN] = ActStStN;
    table.of[kActString] = ActString;
    table.of[kActTbyte] = ActSize<10, 5>;
    table.of[kActHex8] = ActHex8;
    table.of[kActVword] = ActVword;
    table.of[kActRvOpcode] = ActRvOpcode;
    table.of[kActRv] = ActRv;
    table.of[kActWord] = ActSize<2, 1>;
    table.of[kActR16] = ActR16;
    table.of[kActXmm] = ActVector<kClassXmm, 16, 6, true>;
    table.of[kActXmmQword] = ActVector<kClassXmm, 8, 4, false>;
    table.of[kActXmmDword] = ActVector<kClassXmm, 4, 2, false>;
    table.of[kActXmmWord] = ActVector<kClassXmm, 2, 1, false>;
    table.of[kActMmx] = ActVector<kClassMmx, 8, 4, false>;
    table.of[kActMmxDword] = ActVector<kClassMmx, 4, 2, false>;
    table.of[kActXmmReg] = ActVectorReg<kClassXmm>;
    table.of[kActMmxReg] = ActVectorReg<kClassMmx>;
    table.of[kActVexReg] = ActVexReg;
    table.of[kActMandatory] = ActMandatory;
    table.of[kActEsc3] = ActEsc3;
    table.of[kActExtMod] = ActExtMod;
    table.of[kActModPair] = ActModPair;
    table.of[kActGroupRm] = ActGroupRm;
    table.of[kActVex] = ActVex;
    table.of[kActNow3d] = ActNow3d;
    return table;
}

constexpr ActionTable kActions = MakeActionTable();

// The separator of an item once its action has stayed in the template; false at its end.
bool Separate(DecodeState& state, uint8_t separator) {
    if (separator == kSeparatorModRm && !state.modRmDecoded) DecodeModRm(state);
    if (separator == kSeparatorComma) state.operand.Push(',');
    return separator != kSeparatorEnd;
}

void RunTemplates(DecodeState& state) {
    EnterNextOpcode(state);
    for (uint32_t step = 0; step < kMaxItemsPerInstruction; ++step) {
        const uint8_t code = *state.item++;
        const Action action = kActions.of[code & kActionMask];
        if (action == nullptr) return;  // no such action in the tables
        if (action(state) == Flow::Separate && !Separate(state, code & kSeparatorMask)) return;
    }
}

constexpr char kBlanks[kCopyChunk + 1] = "                ";

// Blanks up to column, at least one. Whole chunks are written: the line buffer has room for
// the overshoot, which the next text or the terminator covers.
char* PadTo(char* line, char* out, int column) {
    const int length = static_cast<int>(out - line);
    const int blanks = column - length > 1 ? column - length : 1;
    for (int i = 0; i < blanks; i += static_cast<int>(kCopyChunk)) std::memcpy(out + i, kBlanks, kCopyChunk);
    return out + blanks;
}

// Copies a text in whole chunks (its array has the slack for the last one).
template <uint32_t N>
char* Put(char* out, const FixedText<N>& text) {
    for (uint32_t i = 0; i < text.size; i += kCopyChunk) std::memcpy(out + i, text.chars + i, kCopyChunk);
    return out + text.size;
}

char* Put(char* out, const char* text, uint32_t length) {
    std::memcpy(out, text, length);
    return out + length;
}

// Places the first word (the prefixes, or else the mnemonic) and the rest so that ordinary
// lines read mnemonic at 26 and operands at 34, long byte strings push the text right and
// long operands pull it left to end by column 77.
char* LayOut(const DecodeState& state, char* line, char* out) {
    const int col = static_cast<int>(out - line);
    const bool hasPrefix = state.prefix.size != 0;
    const int w = static_cast<int>(hasPrefix ? state.prefix.size : state.mnemonic.size);
    int r = static_cast<int>(state.operand.size);
    if (hasPrefix) r = static_cast<int>(state.mnemonic.size) + (r != 0 ? r + 1 : 0);
    int base = 0;
    int c1 = 0;
    int c2 = 0;
    if (w + r > 76) {
        base = col;
        c2 = w + 1;
    } else {
        const int t = 77 - r - w - (r > 0 ? 1 : 0);
        if (col + 1 > t) {
            base = col;
            c1 = t < 26 ? t : 26;
        } else {
            c1 = col + 1 > 26 ? col + 1 : (t < 26 ? t : 26);
        }
        c2 = w + c1 + 1 > 34 ? w + c1 + 1 : (77 - r < 34 ? 77 - r : 34);
    }
    out = PadTo(line, out, base + c1);
    if (hasPrefix) {
        out = Put(out, state.prefix);
        out = PadTo(line, out, base + c2);
    }
    out = Put(out, state.mnemonic);
    if (state.operand.size != 0) {
        out = PadTo(line, out, base + c2);
        out = Put(out, state.operand);
    }
    return out;
}

}  // namespace

bool DecodeInstruction(DecodeWindow& window, const uint8_t* bytes, uint32_t available, char* text,
                       uint32_t& address, uint32_t& length) {
    const uint32_t left = window.position <= window.length ? window.length - window.position : 0;
    if (available > left) available = left;
    if (available > kMaxInstructionBytes) available = kMaxInstructionBytes;
    DecodeState state;
    if (available == kMaxInstructionBytes) {
        std::memcpy(state.bytes, bytes, kMaxInstructionBytes);
    } else {
        for (uint32_t i = 0; i < available; ++i) state.bytes[i] = bytes[i];
    }

    address = window.start + window.position;
    state.address = address;
    char* out = WriteHex(text, address, 8, kLowerHexDigits);
    *out++ = ' ';

    RunTemplates(state);
    length = state.next;
    const uint32_t shown = length < available ? length : available;
    for (uint32_t i = 0; i < shown; ++i) out = WriteHex(out, state.bytes[i], 2, kLowerHexDigits);
    if (length > available) {
        out = Put(out, "??", 2);
        out = PadTo(text, out, 26);
        out = Put(out, "???", 3);
        *out = '\0';
        return false;
    }
    window.position += length;
    out = LayOut(state, text, out);
    *out = '\0';
    return true;
}

}  // namespace zkexhand
