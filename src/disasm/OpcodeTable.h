#pragma once

#include <cstddef>
#include <cstdint>

namespace zkexhand {

// The opcode tables of the x86 decoder: 80386 and i486 integer instructions, the x87 unit,
// cpuid, rdtsc, rdmsr, wrmsr, rsm and cmpxchg8b, the rest of the two-byte map of later
// processors (cmovcc, ud2, nop forms, prefetches, fences, popcnt, lzcnt, tzcnt, movbe, crc32),
// and MMX, SSE to SSE4.2 with the three-byte maps 0F 38 and 0F 3A, where a mandatory prefix
// (none, 66, F3, F2) selects the instruction. VEX and EVEX forms reuse these entries. Every
// opcode selects an OpcodeEntry; its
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

// Actions. Those that hand over to another entry (asz, osz, esc, seg, pfx, fpu, ext, and mp,
// esc3, extm, mod) make the decoder continue with that entry's template; the rest of the
// current one is never read. vex hands over only when the bytes are a VEX or EVEX prefix,
// and otherwise goes on with the next item.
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
    kActXmm = 45,         // size 16 (32 with VEX.L), ModRM register an xmm (ymm) register
    kActXmmQword = 46,    // size 8, ModRM register an xmm register
    kActXmmDword = 47,    // size 4, ModRM register an xmm register
    kActXmmWord = 48,     // size 2, ModRM register an xmm register
    kActMmx = 49,         // size 8, ModRM register an mm register
    kActMmxDword = 50,    // size 4, ModRM register an mm register
    kActXmmReg = 51,      // xmm (ymm) register of the reg field
    kActMmxReg = 52,      // mm register of the reg field
    kActVexReg = 53,      // VEX only: the register of VEX.vvvv and ","; nothing otherwise
    kActMandatory = 54,   // the mandatory prefix selects the entry of kPrefixRows
    kActEsc3 = 55,        // (m) three-byte opcode: 0F 38 (m 0) or 0F 3A (m 1)
    kActExtMod = 56,      // (r) ExtensionTable row r (memory) or r + 1 (register), column reg
    kActModPair = 57,     // (r) ExtensionTable row r, column 0 (memory) or 1 (register)
    kActGroupRm = 58,     // (g) GroupMnemonics row g, column rm
    kActVex = 59,    // (k) C5 (k 2), C4 (k 3), 62 (k 4): a VEX or EVEX prefix when ModRM's mod would be 3
    kActNow3d = 60,  // 3DNow!: the byte after the operand names the instruction
};

// A mnemonic (possibly empty: the template then produces it) and the offset of the entry's
// template in kOpcodeTables.pool.
struct OpcodeEntry {
    const char* mnemonic;
    uint16_t templateOffset;
    uint8_t mnemonicLength;
};

// Opcode maps, each of 256 entries in OpcodeTable: one-byte, 0F, 0F 38, 0F 3A.
enum OpcodeMap : uint8_t { kMapOneByte = 0, kMap0F = 1, kMap0F38 = 2, kMap0F3A = 3 };

constexpr size_t kOneByteEntries = 256;
constexpr size_t kOpcodeEntries = 4 * 256;
constexpr size_t kGroupRows = 9;
constexpr size_t kExtensionRows = 41;
constexpr size_t kPrefixRowCapacity = 256;
constexpr size_t kNow3dEntries = 24;
constexpr size_t kTemplatePoolCapacity = 1024;

// The columns of a prefix row: which prefix selects the entry.
enum PrefixColumn : uint8_t { kColumnNone = 0, kColumn66 = 1, kColumnF3 = 2, kColumnF2 = 3 };

// One opcode whose instruction a mandatory prefix selects. A column without an instruction
// has a null mnemonic: the decoder then falls back to the column kColumnNone, and the prefix
// keeps its own meaning (operand size, rep).
struct PrefixRow {
    OpcodeEntry column[4];
};

// A 3DNow! instruction: the byte after its operand and its entry.
struct Now3dEntry {
    uint8_t suffix;
    OpcodeEntry entry;
};

struct OpcodeTables {
    uint8_t pool[kTemplatePoolCapacity];  // every distinct template once
    OpcodeEntry opcode[kOpcodeEntries];
    OpcodeEntry extension[kExtensionRows][8];
    PrefixRow prefixRow[kPrefixRowCapacity];
    uint8_t prefixRowOf[kOpcodeEntries];  // row of each mandatory-prefix entry (0 for the others)
    Now3dEntry now3d[kNow3dEntries];
    OpcodeEntry invalid;         // "???" without operands
    OpcodeEntry vexFallback[2];  // a VEX or EVEX opcode the tables do not name: maps 0F and 0F 38, map 0F 3A
};

extern const OpcodeTables kOpcodeTables;
extern const char* const kGroupMnemonics[kGroupRows][8];

// Index in OpcodeTable of an opcode byte of a map.
constexpr uint32_t OpcodeIndex(OpcodeMap map, uint8_t opcode) {
    return 256u * map + opcode;
}
constexpr uint32_t TwoByteIndex(uint8_t second) {
    return OpcodeIndex(kMap0F, second);
}

// index: OpcodeIndex of an opcode.
inline const OpcodeEntry& OpcodeTable(uint32_t index) {
    return kOpcodeTables.opcode[index];
}
// The instruction a prefix column selects for the mandatory-prefix entry at index, or null
// when that column has none.
inline const OpcodeEntry* PrefixTable(uint32_t index, uint32_t column) {
    const OpcodeEntry& entry = kOpcodeTables.prefixRow[kOpcodeTables.prefixRowOf[index]].column[column & 3];
    return entry.mnemonic != nullptr ? &entry : nullptr;
}
// The 3DNow! instruction of a suffix byte, or null.
inline const OpcodeEntry* Now3dTable(uint8_t suffix) {
    for (const Now3dEntry& e : kOpcodeTables.now3d) {
        if (e.suffix == suffix && e.entry.mnemonic != nullptr) return &e.entry;
    }
    return nullptr;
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
// By memory operand size 1, 2, 4, 6, 8, 10, 16, 32, 64.
constexpr const char* kSizeKeywords[9] = {"byte ptr ",    "word ptr ",    "dword ptr ",
                                          "fword ptr ",   "qword ptr ",   "tbyte ptr ",
                                          "xmmword ptr ", "ymmword ptr ", "zmmword ptr "};
// FPU register operands; the digit 0 stands for the rm field.
constexpr char kStNPattern[] = "st(0)";
constexpr char kStPrefix[] = "st,";
constexpr char kStNStPattern[] = "st(0),st";

}  // namespace zkexhand
