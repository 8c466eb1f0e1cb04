#include "disasm/DecodeInstruction.h"

#include <cstring>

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
    uint32_t size;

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

struct DecoderState {
    uint32_t next;
    uint32_t address;
    uint8_t opcode;
    uint8_t map;  // OpcodeMap of the opcode byte
    RegisterClass rmClass;
    uint8_t vectorLength;  // 0 xmm, 1 ymm, 2 zmm: the width the vector registers are named at
    bool sawOperandSize;   // a 66 prefix came before the opcode
    uint8_t repeat;        // the last F2 or F3 prefix, or 0
    VexFields vex;
    uint8_t prefixBytes[kCopyRoom];  // F0, F2 and F3 in order, to rebuild the prefix text
    uint32_t prefixCount;
    uint8_t mod, reg, rm;
    bool operand32;
    uint32_t operandBytes;
    bool address32;
    uint32_t addressBytes;
    uint32_t memorySize;
    const char* keyword;
    bool wordSource;
    const OpcodeEntry* segment;
    bool modRmDecoded;
    FixedText<kMnemonicTextSize> mnemonic;
    FixedText<kOperandTextSize> operand;
    FixedText<kPrefixTextSize> prefix;
    FixedText<kModRmTextSize> modRm;
};

// Process-wide, as the decoder is used by one thread at a time.
uint8_t InstructionCopy[kCopyRoom];
DecoderState CurrentDecode;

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

uint8_t Fetch() {
    const uint32_t at = CurrentDecode.next++;
    return at < kCopyRoom ? InstructionCopy[at] : 0;
}

uint32_t FetchValue(uint32_t bytes) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < bytes; ++i) value |= static_cast<uint32_t>(Fetch()) << (8 * i);
    return value;
}

char* WriteAddressDigits(char* out, uint32_t value) {
    for (int i = 7; i >= 0; --i, value >>= 4) out[i] = kHexDigits[value & 0xF];
    return out + 8;
}

template <uint32_t N>
void AppendAddress(FixedText<N>& text, uint32_t value) {
    if (char* out = text.Reserve(8)) WriteAddressDigits(out, value);
}

template <uint32_t N>
void AppendHex(FixedText<N>& text, uint32_t value, uint32_t digits) {
    if (char* out = text.Reserve(digits)) {
        for (int i = static_cast<int>(digits) - 1; i >= 0; --i, value >>= 4) out[i] = kHexDigits[value & 0xF];
    }
}

// "0x" and the hex digits without leading zeros, at least one.
template <uint32_t N>
void AppendImmediate(FixedText<N>& text, uint32_t value) {
    const uint32_t digits = value == 0 ? 1 : (35 - static_cast<uint32_t>(__builtin_clz(value))) / 4;
    if (char* out = text.Reserve(digits + 2)) {
        out[0] = '0';
        out[1] = 'x';
        for (uint32_t i = digits + 1; i >= 2; --i, value >>= 4) out[i] = kHexDigits[value & 0xF];
    }
}

template <uint32_t N>
void AppendRegister(FixedText<N>& text, const char* names, uint32_t number, bool dword) {
    if (dword) text.Push('e');
    text.Append(names + 2 * (number & 7), 2);
}

template <uint32_t N>
void AppendVectorRegister(FixedText<N>& text, RegisterClass kind, uint32_t number) {
    if (kind == kClassMmx) {
        text.Append("mm", 2);
    } else {
        text.Push("xyz"[CurrentDecode.vectorLength]);
        text.Append("mm", 2);
    }
    text.Push(static_cast<char>('0' + (number & 7)));
}

void AppendDisplacement8(uint8_t value) {
    if (value == 0) return;
    if (value & 0x80) {
        CurrentDecode.modRm.Push('-');
        AppendImmediate(CurrentDecode.modRm, 0x100u - value);
    } else {
        CurrentDecode.modRm.Push('+');
        AppendImmediate(CurrentDecode.modRm, value);
    }
}

void AppendDisplacement(uint32_t value) {
    if (value == 0) return;
    CurrentDecode.modRm.Push('+');
    AppendImmediate(CurrentDecode.modRm, value);
}

void DecodeModRm32() {
    FixedText<kModRmTextSize>& text = CurrentDecode.modRm;
    bool hasSib = false;
    uint8_t scale = 0;
    uint8_t index = 4;
    if (CurrentDecode.rm == 4) {
        const uint8_t sib = Fetch();
        scale = sib >> 6;
        index = (sib >> 3) & 7;
        CurrentDecode.rm = sib & 7;
        hasSib = true;
    }
    text.Push('[');
    if (CurrentDecode.mod == 0 && CurrentDecode.rm == 5)
        AppendAddress(text, FetchValue(4));
    else
        text.Append(kAddressRegisterNames[CurrentDecode.rm], 3);
    if (hasSib && index != 4) {
        text.Push('+');
        text.Append(kAddressRegisterNames[index], 3);
        if (scale != 0) {
            text.Push('*');
            text.Push("248"[scale - 1]);
        }
    }
    if (CurrentDecode.mod == 1)
        AppendDisplacement8(Fetch());
    else if (CurrentDecode.mod == 2)
        AppendDisplacement(FetchValue(4));
    text.Push(']');
}

void DecodeModRm16() {
    FixedText<kModRmTextSize>& text = CurrentDecode.modRm;
    text.Push('[');
    if (CurrentDecode.mod == 0 && CurrentDecode.rm == 6)
        AppendAddress(text, FetchValue(2));
    else
        text.Append(kAddress16Forms[CurrentDecode.rm]);
    if (CurrentDecode.mod == 1)
        AppendDisplacement8(Fetch());
    else if (CurrentDecode.mod == 2)
        AppendDisplacement(FetchValue(2));
    text.Push(']');
}

void DecodeModRm() {
    CurrentDecode.modRmDecoded = true;
    const uint8_t modRm = Fetch();
    CurrentDecode.mod = modRm >> 6;
    CurrentDecode.reg = (modRm >> 3) & 7;
    CurrentDecode.rm = modRm & 7;
    if (CurrentDecode.mod == 3) {
        if (CurrentDecode.rmClass != kClassGeneral)
            AppendVectorRegister(CurrentDecode.modRm, CurrentDecode.rmClass, CurrentDecode.rm);
        else if (CurrentDecode.memorySize <= 1)
            AppendRegister(CurrentDecode.modRm, kByteRegisterNames, CurrentDecode.rm, false);
        else
            AppendRegister(CurrentDecode.modRm, kWordRegisterNames, CurrentDecode.rm,
                           CurrentDecode.operand32 && !CurrentDecode.wordSource);
        CurrentDecode.memorySize = 0;
    } else if (CurrentDecode.address32) {
        DecodeModRm32();
    } else {
        DecodeModRm16();
    }
}

void SetMemorySize(uint32_t size, uint32_t keyword) {
    CurrentDecode.memorySize = size;
    CurrentDecode.keyword = kSizeKeywords[keyword];
}

// Sizes of vector operands: the register class of the ModRM register form, and for X the
// vector length of VEX and EVEX (16, 32 or 64 bytes).
void SetVectorSize(RegisterClass kind, uint32_t size, uint32_t keyword, bool scalable) {
    CurrentDecode.rmClass = kind;
    CurrentDecode.vectorLength = scalable ? CurrentDecode.vex.l : 0;
    SetMemorySize(size << CurrentDecode.vectorLength, keyword + CurrentDecode.vectorLength);
}

void AppendSegmentOverride() {
    if (CurrentDecode.segment != nullptr)
        CurrentDecode.operand.Append(CurrentDecode.segment->mnemonic, CurrentDecode.segment->mnemonicLength);
}

void AppendModRmOperand() {
    AppendSegmentOverride();
    CurrentDecode.operand.Append(CurrentDecode.modRm.chars, CurrentDecode.modRm.size);
}

void AppendSegmentRegister(uint32_t number) {
    // 8C and 8E with reg 6 or 7 name no segment register; the operand shows "???" as other
    // invalid parts of an instruction do.
    if (number > 5) {
        CurrentDecode.operand.Append("???", 3);
        return;
    }
    CurrentDecode.operand.Push(kSegmentLetters[number]);
    CurrentDecode.operand.Push('s');
}

void AppendTarget(uint32_t displacement) {
    const uint32_t target = CurrentDecode.address + CurrentDecode.next + displacement;
    AppendAddress(CurrentDecode.operand, CurrentDecode.address32 ? target : (target & 0xFFFF));
}

void AppendFpuRegister(const char* pattern, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        CurrentDecode.operand.Push(pattern[i] == '0' ? static_cast<char>('0' + CurrentDecode.rm) : pattern[i]);
    }
}

// pusha, popa, insw, outsw, cbw, cwd, pushf, popf, iret: with 32-bit operands the mnemonic
// keeps k characters and takes the dword ending.
void ApplyDw(uint8_t k) {
    if (!CurrentDecode.operand32) return;
    if (CurrentDecode.mnemonic.size > k) CurrentDecode.mnemonic.size = k;
    if (k == 0)
        CurrentDecode.mnemonic.Append("cwde", 4);
    else if (k == 1)
        CurrentDecode.mnemonic.Append("dq", 2);
    else
        CurrentDecode.mnemonic.Push('d');
}

// Continues with another entry: its mnemonic joins the mnemonic text and its template runs.
const uint8_t* Enter(const OpcodeEntry& entry) {
    CurrentDecode.mnemonic.Append(entry.mnemonic, entry.mnemonicLength);
    return TemplateOf(entry);
}

const uint8_t* EnterNextOpcode() {
    CurrentDecode.opcode = Fetch();
    CurrentDecode.map = kMapOneByte;
    return Enter(OpcodeTable(CurrentDecode.opcode));
}

const uint8_t* EnterMap(uint8_t map) {
    CurrentDecode.opcode = Fetch();
    CurrentDecode.map = map;
    return Enter(OpcodeTable(OpcodeIndex(static_cast<OpcodeMap>(map), CurrentDecode.opcode)));
}

// The prefix text without the rep and repne that became part of the instruction.
void DropRepeatPrefixes() {
    CurrentDecode.prefix.Clear();
    for (uint32_t i = 0; i < CurrentDecode.prefixCount; ++i) {
        const uint8_t byte = CurrentDecode.prefixBytes[i];
        if (byte == 0xF2 || byte == 0xF3) continue;
        const OpcodeEntry& entry = OpcodeTable(byte);
        if (CurrentDecode.prefix.size != 0) CurrentDecode.prefix.Push(' ');
        CurrentDecode.prefix.Append(entry.mnemonic, entry.mnemonicLength);
    }
}

// A mandatory-prefix entry: VEX and EVEX give the column; otherwise the last F2 or F3 selects
// its column when it has an instruction, then 66, then no prefix, and a prefix that selected
// nothing keeps its own meaning.
const uint8_t* EnterMandatory() {
    const uint32_t index = OpcodeIndex(static_cast<OpcodeMap>(CurrentDecode.map), CurrentDecode.opcode);
    if (CurrentDecode.vex.present) {
        const OpcodeEntry* entry = PrefixTable(index, CurrentDecode.vex.pp);
        if (entry == nullptr) return Enter(kOpcodeTables.vexFallback[CurrentDecode.map == kMap0F3A ? 1 : 0]);
        CurrentDecode.mnemonic.Push('v');
        return Enter(*entry);
    }
    if (CurrentDecode.repeat != 0) {
        if (const OpcodeEntry* entry = PrefixTable(index, CurrentDecode.repeat == 0xF3 ? kColumnF3 : kColumnF2)) {
            DropRepeatPrefixes();
            return Enter(*entry);
        }
    }
    if (CurrentDecode.sawOperandSize) {
        if (const OpcodeEntry* entry = PrefixTable(index, kColumn66)) {
            CurrentDecode.operand32 = true;
            CurrentDecode.operandBytes = 4;
            return Enter(*entry);
        }
    }
    const OpcodeEntry* entry = PrefixTable(index, kColumnNone);
    return Enter(entry != nullptr ? *entry : kOpcodeTables.invalid);
}

// C5, C4 and 62 are les, lds and bound unless the next byte would be a ModRM byte of mod 3,
// which 32-bit code cannot use for them: then they start a VEX (2 or 3 bytes) or EVEX
// (4 bytes) prefix, and the opcode after it is decoded from its map with the prefix column
// the prefix implies. Returns null when the bytes are the legacy instruction.
const uint8_t* EnterVex(uint8_t kind) {
    const uint32_t at = CurrentDecode.next;
    if (at >= kCopyRoom || (InstructionCopy[at] & 0xC0) != 0xC0) return nullptr;
    VexFields& vex = CurrentDecode.vex;
    vex.present = true;
    uint8_t map = kMap0F;
    uint8_t last = 0;
    if (kind == 2) {
        last = Fetch();
    } else if (kind == 3) {
        map = Fetch() & 0x1F;
        last = Fetch();
    } else {
        vex.evex = true;
        map = Fetch() & 0x07;
        last = Fetch();
    }
    vex.pp = last & 3;
    vex.vvvv = static_cast<uint8_t>((~last >> 3) & 7);
    vex.l = (last >> 2) & 1;
    if (vex.evex) {
        const uint8_t p2 = Fetch();
        vex.l = (p2 >> 5) & 3;
        if (vex.l == 3) vex.l = 2;
    }
    CurrentDecode.mnemonic.Clear();
    if (map < kMap0F || map > kMap0F3A) {
        CurrentDecode.opcode = Fetch();
        return Enter(kOpcodeTables.vexFallback[0]);
    }
    CurrentDecode.opcode = Fetch();
    CurrentDecode.map = map;
    const uint32_t index = OpcodeIndex(static_cast<OpcodeMap>(map), CurrentDecode.opcode);
    if (map == kMap0F && CurrentDecode.opcode == 0x77) {
        // vzeroupper and vzeroall share the opcode of emms.
        CurrentDecode.mnemonic.Append(vex.l != 0 ? "vzeroall" : "vzeroupper");
        return TemplateOf(kOpcodeTables.invalid);
    }
    if (*TemplateOf(OpcodeTable(index)) == kActMandatory) return EnterMandatory();
    return Enter(kOpcodeTables.vexFallback[map == kMap0F3A ? 1 : 0]);
}

// DB register forms other than DB E0-E7 (fcmovcc, fucomi, fcomi).
constexpr uint32_t kDbRegisterRow = 40;

const uint8_t* EnterFpu() {
    uint32_t row = 2u * (CurrentDecode.opcode & 7);
    uint32_t column = CurrentDecode.reg;
    if (CurrentDecode.mod == 3) {
        ++row;
        if (row == 3 && CurrentDecode.reg >= 4) {
            row = 12u + CurrentDecode.reg;
            column = CurrentDecode.rm;
        } else if (row == 7 && CurrentDecode.reg == 4) {
            column = CurrentDecode.rm;
        } else if (row == 7) {
            row = kDbRegisterRow;
        }
    }
    return Enter(ExtensionTable(row, column));
}

void AppendImm8() {
    if (CurrentDecode.opcode == 0xD4 || CurrentDecode.opcode == 0xD5) {
        // aam and aad: base 10 is the plain form; any other base is not shown.
        if (Fetch() != 0x0A) CurrentDecode.operand.Append("???", 3);
        return;
    }
    CurrentDecode.operandBytes = 1;
    AppendImmediate(CurrentDecode.operand, Fetch());
}

void RunTemplates() {
    const uint8_t* item = EnterNextOpcode();
    FixedText<kOperandTextSize>& operand = CurrentDecode.operand;
    for (uint32_t step = 0; step < kMaxItemsPerInstruction; ++step) {
        const uint8_t code = *item++;
        switch (code & kActionMask) {
            case kActFar: {
                const uint32_t offset = FetchValue(CurrentDecode.operandBytes);
                AppendHex(operand, FetchValue(2), 4);
                operand.Push(':');
                AppendAddress(operand, offset);
                break;
            }
            case kActAsz:
                CurrentDecode.address32 = false;
                CurrentDecode.addressBytes = 2;
                item = EnterNextOpcode();
                continue;
            case kActAl:
                operand.Append("al", 2);
                break;
            case kActDw:
                ApplyDw(*item++);
                break;
            case kActAcc:
                if (CurrentDecode.operand32) operand.Push('e');
                operand.Append("ax", 2);
                break;
            case kActR8Opcode:
                AppendRegister(operand, kByteRegisterNames, CurrentDecode.opcode, false);
                break;
            case kActR8:
                AppendRegister(operand, kByteRegisterNames, CurrentDecode.reg, false);
                break;
            case kActR8Fixed:
                AppendRegister(operand, kByteRegisterNames, *item++, false);
                break;
            case kActByte:
                SetMemorySize(1, 0);
                break;
            case kActChar:
                operand.Push(static_cast<char>(*item++));
                break;
            case kActCr:
                operand.Push((CurrentDecode.opcode & 4) ? 't' : (CurrentDecode.opcode & 1) ? 'd' : 'c');
                operand.Push('r');
                operand.Push(static_cast<char>('0' + CurrentDecode.reg));
                break;
            case kActDword:
                SetMemorySize(4, 2);
                break;
            case kActDword32:
                CurrentDecode.operand32 = true;
                CurrentDecode.operandBytes = 4;
                SetMemorySize(4, 2);
                break;
            case kActFpu:
                item = EnterFpu();
                continue;
            case kActPointer:
                if (CurrentDecode.operand32)
                    SetMemorySize(6, 3);
                else
                    SetMemorySize(4, 2);
                break;
            case kActGroup: {
                const char* name = GroupMnemonics(*item++, CurrentDecode.reg);
                CurrentDecode.mnemonic.Append(name);
                break;
            }
            case kActExt: {
                const uint8_t row = *item++;
                item = Enter(ExtensionTable(row, CurrentDecode.reg));
                continue;
            }
            case kActImm8:
                AppendImm8();
                break;
            case kActStN:
                AppendFpuRegister(kStNPattern, 5);
                break;
            case kActStNSt:
                AppendFpuRegister(kStNStPattern, 8);
                break;
            case kActImmV:
                AppendImmediate(operand, FetchValue(CurrentDecode.operandBytes));
                break;
            case kActImm16:
                CurrentDecode.operandBytes = 2;
                AppendImmediate(operand, FetchValue(2));
                break;
            case kActModRmSized:
                if (CurrentDecode.mod == 3)
                    CurrentDecode.memorySize = 0;
                else if (CurrentDecode.memorySize != 0)
                    operand.Append(CurrentDecode.keyword);
                AppendModRmOperand();
                break;
            case kActModRm:
                AppendModRmOperand();
                break;
            case kActNil:
                break;
            case kActMemOffset:
                AppendSegmentOverride();
                operand.Push('[');
                AppendAddress(operand, FetchValue(CurrentDecode.addressBytes));
                operand.Push(']');
                break;
            case kActEsc: {
                const uint8_t second = Fetch();
                CurrentDecode.wordSource = second == 0xB7 || second == 0xBF;
                CurrentDecode.opcode = second;
                CurrentDecode.map = kMap0F;
                item = Enter(OpcodeTable(TwoByteIndex(second)));
                continue;
            }
            case kActOsz:
                CurrentDecode.sawOperandSize = true;
                CurrentDecode.operand32 = false;
                CurrentDecode.operandBytes = 2;
                item = EnterNextOpcode();
                continue;
            case kActQword:
                SetMemorySize(8, 4);
                break;
            case kActRelV:
                AppendTarget(FetchValue(CurrentDecode.addressBytes));
                break;
            case kActRel8: {
                if (CurrentDecode.opcode == 0xE3 && CurrentDecode.address32) {
                    CurrentDecode.mnemonic.Clear();
                    CurrentDecode.mnemonic.Append("jecxz", 5);
                }
                const int8_t displacement = static_cast<int8_t>(Fetch());
                AppendTarget(static_cast<uint32_t>(static_cast<int32_t>(displacement)));
                break;
            }
            case kActPrefix:
                if (CurrentDecode.prefixCount < kCopyRoom) CurrentDecode.prefixBytes[CurrentDecode.prefixCount++] = CurrentDecode.opcode;
                if (CurrentDecode.opcode != 0xF0) CurrentDecode.repeat = CurrentDecode.opcode;
                if (CurrentDecode.prefix.size != 0) CurrentDecode.prefix.Push(' ');
                CurrentDecode.prefix.Append(CurrentDecode.mnemonic.chars, CurrentDecode.mnemonic.size);
                CurrentDecode.mnemonic.Clear();
                item = EnterNextOpcode();
                continue;
            case kActSegment:
                CurrentDecode.segment = &OpcodeTable(CurrentDecode.opcode);
                CurrentDecode.mnemonic.Clear();
                item = EnterNextOpcode();
                continue;
            case kActSregOpcode:
                AppendSegmentRegister((CurrentDecode.opcode >> 3) & 7);
                break;
            case kActSreg:
                AppendSegmentRegister(CurrentDecode.reg);
                break;
            case kActStStN:
                operand.Append(kStPrefix, 3);
                AppendFpuRegister(kStNPattern, 5);
                break;
            case kActString:
                if ((CurrentDecode.opcode & 1) && CurrentDecode.operand32 && CurrentDecode.mnemonic.size >= 5)
                    CurrentDecode.mnemonic.chars[4] = 'd';
                break;
            case kActTbyte:
                SetMemorySize(10, 5);
                break;
            case kActHex8:
                AppendHex(operand, Fetch(), 2);
                break;
            case kActVword:
                if (CurrentDecode.operand32)
                    SetMemorySize(4, 2);
                else
                    SetMemorySize(2, 1);
                break;
            case kActRvOpcode:
                AppendRegister(operand, kWordRegisterNames, CurrentDecode.opcode, CurrentDecode.operand32);
                break;
            case kActRv:
                AppendRegister(operand, kWordRegisterNames, CurrentDecode.reg, CurrentDecode.operand32);
                break;
            case kActWord:
                SetMemorySize(2, 1);
                break;
            case kActR16:
                AppendRegister(operand, kWordRegisterNames, *item++, false);
                break;
            case kActXmm:
                SetVectorSize(kClassXmm, 16, 6, true);
                break;
            case kActXmmQword:
                SetVectorSize(kClassXmm, 8, 4, false);
                break;
            case kActXmmDword:
                SetVectorSize(kClassXmm, 4, 2, false);
                break;
            case kActXmmWord:
                SetVectorSize(kClassXmm, 2, 1, false);
                break;
            case kActMmx:
                SetVectorSize(kClassMmx, 8, 4, false);
                break;
            case kActMmxDword:
                SetVectorSize(kClassMmx, 4, 2, false);
                break;
            case kActXmmReg:
                AppendVectorRegister(operand, kClassXmm, CurrentDecode.reg);
                break;
            case kActMmxReg:
                AppendVectorRegister(operand, kClassMmx, CurrentDecode.reg);
                break;
            case kActVexReg:
                if (CurrentDecode.vex.present) {
                    AppendVectorRegister(operand, kClassXmm, CurrentDecode.vex.vvvv);
                    operand.Push(',');
                }
                break;
            case kActMandatory:
                item = EnterMandatory();
                continue;
            case kActEsc3:
                item = EnterMap(*item == 0 ? kMap0F38 : kMap0F3A);
                continue;
            case kActExtMod: {
                const uint8_t row = *item++;
                item = Enter(ExtensionTable(row + (CurrentDecode.mod == 3 ? 1u : 0u), CurrentDecode.reg));
                continue;
            }
            case kActModPair: {
                const uint8_t row = *item++;
                item = Enter(ExtensionTable(row, CurrentDecode.mod == 3 ? 1u : 0u));
                continue;
            }
            case kActGroupRm:
                CurrentDecode.mnemonic.Append(GroupMnemonics(*item++, CurrentDecode.rm));
                break;
            case kActVex: {
                const uint8_t kind = *item++;
                if (const uint8_t* vexItem = EnterVex(kind)) {
                    item = vexItem;
                    continue;
                }
                break;
            }
            case kActNow3d: {
                const OpcodeEntry* entry = Now3dTable(Fetch());
                CurrentDecode.mnemonic.Append(entry != nullptr ? entry->mnemonic : "???");
                break;
            }
            default:
                return;  // no such action in the tables
        }
        switch (code & kSeparatorMask) {
            case kSeparatorModRm:
                if (!CurrentDecode.modRmDecoded) DecodeModRm();
                break;
            case kSeparatorComma:
                operand.Push(',');
                break;
            case kSeparatorEnd:
                return;
            default:
                break;
        }
    }
}

void ResetState(uint32_t address) {
    CurrentDecode.next = 0;
    CurrentDecode.address = address;
    CurrentDecode.mod = CurrentDecode.reg = CurrentDecode.rm = 0;
    CurrentDecode.map = kMapOneByte;
    CurrentDecode.rmClass = kClassGeneral;
    CurrentDecode.vectorLength = 0;
    CurrentDecode.sawOperandSize = false;
    CurrentDecode.repeat = 0;
    CurrentDecode.vex = VexFields{};
    CurrentDecode.prefixCount = 0;
    CurrentDecode.operand32 = true;
    CurrentDecode.operandBytes = 4;
    CurrentDecode.address32 = true;
    CurrentDecode.addressBytes = 4;
    CurrentDecode.memorySize = 0;
    CurrentDecode.keyword = "";
    CurrentDecode.wordSource = false;
    CurrentDecode.segment = nullptr;
    CurrentDecode.modRmDecoded = false;
    CurrentDecode.mnemonic.Clear();
    CurrentDecode.operand.Clear();
    CurrentDecode.prefix.Clear();
    CurrentDecode.modRm.Clear();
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
char* LayOut(char* line, char* out) {
    const int col = static_cast<int>(out - line);
    const bool hasPrefix = CurrentDecode.prefix.size != 0;
    const int w = static_cast<int>(hasPrefix ? CurrentDecode.prefix.size : CurrentDecode.mnemonic.size);
    int r = static_cast<int>(CurrentDecode.operand.size);
    if (hasPrefix) r = static_cast<int>(CurrentDecode.mnemonic.size) + (r != 0 ? r + 1 : 0);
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
        out = Put(out, CurrentDecode.prefix);
        out = PadTo(line, out, base + c2);
    }
    out = Put(out, CurrentDecode.mnemonic);
    if (CurrentDecode.operand.size != 0) {
        out = PadTo(line, out, base + c2);
        out = Put(out, CurrentDecode.operand);
    }
    return out;
}

}  // namespace

bool DecodeInstruction(DecodeWindow& window, const uint8_t* bytes, uint32_t available, char* text,
                       uint32_t& address, uint32_t& length) {
    const uint32_t left = window.position <= window.length ? window.length - window.position : 0;
    if (available > left) available = left;
    if (available > kMaxInstructionBytes) available = kMaxInstructionBytes;
    std::memset(InstructionCopy, 0, sizeof(InstructionCopy));
    if (available == kMaxInstructionBytes) {
        std::memcpy(InstructionCopy, bytes, kMaxInstructionBytes);
    } else {
        for (uint32_t i = 0; i < available; ++i) InstructionCopy[i] = bytes[i];
    }

    address = window.start + window.position;
    ResetState(address);
    char* out = WriteAddressDigits(text, address);
    *out++ = ' ';

    RunTemplates();
    length = CurrentDecode.next;
    const uint32_t shown = length < available ? length : available;
    for (uint32_t i = 0; i < shown; ++i) {
        *out++ = kHexDigits[InstructionCopy[i] >> 4];
        *out++ = kHexDigits[InstructionCopy[i] & 0xF];
    }
    if (length > available) {
        out = Put(out, "??", 2);
        out = PadTo(text, out, 26);
        out = Put(out, "???", 3);
        *out = '\0';
        return false;
    }
    window.position += length;
    out = LayOut(text, out);
    *out = '\0';
    return true;
}

}  // namespace zkexhand
