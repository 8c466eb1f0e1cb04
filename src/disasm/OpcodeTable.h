#pragma once

#include <cstddef>
#include <cstdint>

namespace zkexhand {

// The opcode tables of the x86 decoder: 80386 and i486 integer instructions, the x87 unit,
// and cpuid, rdtsc, rdmsr, wrmsr, rsm and cmpxchg8b. Every opcode selects an OpcodeEntry; its
// mnemonic and its operand template decide what is printed and which bytes are consumed, so
// the decoder holds no code per instruction.
//
// An operand template is a byte string of items. The low six bits of an item are its action,
// the high two bits its separator, applied after the action has run. Some actions take one
// argument byte, which follows the item in the template.

// Separators.
constexpr uint8_t kSeparatorNone = 0x00;
constexpr uint8_t kSeparatorModRm = 0x40;  // decode the ModRM byte now (once per instruction)
constexpr uint8_t kSeparatorComma = 0x80;  // append "," to the operand text
constexpr uint8_t kSeparatorEnd = 0xC0;    // the template ends
constexpr uint8_t kSeparatorMask = 0xC0;
constexpr uint8_t kActionMask = 0x3F;

// Actions. The seven that hand over to another entry (asz, osz, esc, seg, pfx, fpu, ext)
// make the decoder continue with that entry's template; the rest of the current one is
// never read.
enum TemplateAction : uint8_t {
    kActFar = 0,          // far pointer: selector ":" offset
    kActAsz = 1,          // address-size prefix
    kActAl = 2,           // "al"
    kActDw = 3,           // (k) 32-bit operands: mnemonic cut to k, then "d" ("dq" for k 1, "cwde" for k 0)
    kActAcc = 4,          // "ax" or "eax"
    kActR8Opcode = 5,     // byte register of the opcode's low three bits
    kActR8 = 6,           // byte register of the reg field
    kActR8Fixed = 7,      // (n) byte register n
    kActByte = 8,         // size 1
    kActChar = 9,         // (ch) the character ch
    kActCr = 10,          // cr, dr or tr with the reg digit
    kActDword = 11,       // size 4
    kActDword32 = 12,     // operand size 32, then size 4
    kActFpu = 13,         // FPU escape into ExtensionTable
    kActPointer = 14,     // size 6 with 32-bit operands, else 4
    kActGroup = 15,       // (g) GroupMnemonics row g, column reg
    kActExt = 16,         // (r) ExtensionTable row r, column reg
    kActImm8 = 17,        // 8-bit immediate (the base byte of aam and aad)
    kActStN = 18,         // st(N)
    kActStNSt = 19,       // st(N),st
    kActImmV = 20,        // immediate of the operand size
    kActImm16 = 21,       // 16-bit immediate
    kActModRmSized = 22,  // ModRM operand, with size keyword when in memory
    kActModRm = 23,       // ModRM operand
    kActNil = 24,         // nothing
    kActMemOffset = 25,   // "[" address "]"
    kActEsc = 26,         // two-byte opcode
    kActOsz = 27,         // operand-size prefix
    kActQword = 28,       // size 8
    kActRelV = 29,        // branch target, displacement of the address size
    kActRel8 = 30,        // branch target, 8-bit displacement
    kActPrefix = 31,      // lock, rep, repne
    kActSegment = 32,     // segment override
    kActSregOpcode = 33,  // segment register of opcode bits 5-3
    kActSreg = 34,        // segment register of the reg field
    kActStStN = 35,       // st,st(N)
    kActString = 36,      // string instruction: fifth mnemonic character "d"
    kActTbyte = 37,       // size 10
    kActHex8 = 38,        // one byte as two hex digits
    kActVword = 39,       // size 4 with 32-bit operands, else 2
    kActRvOpcode = 40,    // word or dword register of the opcode's low three bits
    kActRv = 41,          // word or dword register of the reg field
    kActWord = 42,        // size 2
    kActR16 = 44,         // (n) word register n, never with "e"
};

// A mnemonic (possibly empty: the template then produces it) and the offset of the entry's
// template in kOpcodeTables.pool.
struct OpcodeEntry {
    const char* mnemonic;
    uint16_t templateOffset;
    uint8_t mnemonicLength;
};

constexpr size_t kOneByteEntries = 256;
constexpr size_t kOpcodeEntries = 356;  // 256 one-byte opcodes, 100 compressed second bytes
constexpr size_t kGroupRows = 5;
constexpr size_t kExtensionRows = 24;
constexpr size_t kTemplatePoolCapacity = 512;

struct OpcodeTables {
    uint8_t pool[kTemplatePoolCapacity];  // every distinct template once
    OpcodeEntry opcode[kOpcodeEntries];
    OpcodeEntry extension[kExtensionRows][8];
};

extern const OpcodeTables kOpcodeTables;
extern const char* const kGroupMnemonics[kGroupRows][8];

// Index in OpcodeTable of the second byte of a two-byte opcode 0F s.
constexpr uint32_t TwoByteIndex(uint8_t second) {
    if (second <= 0x06) return second + 256u;
    if (second >= 0x20 && second <= 0x26) return second + 231u;
    if (second >= 0x30 && second <= 0x32) return second + 222u;
    if (second >= 0x7F && second <= 0xCF) return second + 148u;
    return 260;  // the entry of 0F 04: "???" without operands
}

// index: an opcode 0-255, or TwoByteIndex of a second byte.
inline const OpcodeEntry& OpcodeTable(uint32_t index) {
    return kOpcodeTables.opcode[index];
}
inline const char* GroupMnemonics(uint32_t row, uint32_t reg) {
    return kGroupMnemonics[row][reg & 7];
}
inline const OpcodeEntry& ExtensionTable(uint32_t row, uint32_t column) {
    return kOpcodeTables.extension[row][column & 7];
}
inline const uint8_t* TemplateOf(const OpcodeEntry& entry) {
    return kOpcodeTables.pool + entry.templateOffset;
}

// Name tables.
constexpr char kByteRegisterNames[] = "alcldlblahchdhbh";  // two characters each
constexpr char kWordRegisterNames[] = "axcxdxbxspbpsidi";  // the dword name is "e" and the word name
constexpr const char* kAddressRegisterNames[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
constexpr const char* kAddress16Forms[8] = {"bx+si", "bx+di", "bp+si", "bp+di", "si", "di", "bp", "bx"};
constexpr char kSegmentLetters[] = "ecsdfg";  // es cs ss ds fs gs: the letter and "s"
constexpr char kHexDigits[] = "0123456789abcdef";
// By memory operand size 1, 2, 4, 6, 8, 10.
constexpr const char* kSizeKeywords[6] = {"byte ptr ",  "word ptr ",  "dword ptr ",
                                          "fword ptr ", "qword ptr ", "tbyte ptr "};
// FPU register operands; the digit 0 stands for the rm field.
constexpr char kStNPattern[] = "st(0)";
constexpr char kStPrefix[] = "st,";
constexpr char kStNStPattern[] = "st(0),st";

}  // namespace zkexhand
