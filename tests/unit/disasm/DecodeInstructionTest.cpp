#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>
#ifndef _WIN32
#include <thread>  // the toolchain's win32 thread model has no std::thread
#endif

#include "DecodeLine.h"
#include "disasm/DecodeInstruction.h"

using namespace zkexhand;

namespace {

// Branch targets in the tables depend on this address: they are the address after the instruction
// plus the displacement. E8 10 00 00 00 gives 00401000 + 5 + 0x10 = 00401015. Under a 67 prefix
// the target is cut to 16 bits: 67 E8 FD FF gives 00401004 - 3 = 00401001, printed as 00001001.
constexpr uint32_t kAt = 0x00401000;

struct LineCase {
    const char* bytes;
    // Each piece is a column, counted from 0, and the text that starts there. For 8B 45 08 the
    // address takes columns 0 to 7 and the bytes 9 to 14; "mov" then starts at 26 and its operands
    // at 34. The list does not own its elements: they live as long as the table because the cases
    // are initialized in place as namespace-scope constants, so do not build a LineCase from a
    // temporary list and keep it.
    std::initializer_list<Piece> pieces;
};

// Whole lines of single instructions at 00401000, each in a window of exactly its bytes.
const LineCase kLineCases[] = {
    // ModRM, SIB and displacement forms
    {"8B 45 08", {{26, "mov"}, {34, "eax,[ebp+0x8]"}}},
    {"8B 45 F8", {{26, "mov"}, {34, "eax,[ebp-0x8]"}}},
    {"8B 45 00", {{26, "mov"}, {34, "eax,[ebp]"}}},
    {"8B 45 80", {{26, "mov"}, {34, "eax,[ebp-0x80]"}}},
    {"8B 85 F8 FF FF FF", {{26, "mov"}, {34, "eax,[ebp+0xfffffff8]"}}},
    {"8B 05 78 56 34 12", {{26, "mov"}, {34, "eax,[12345678]"}}},
    {"8B 04 24", {{26, "mov"}, {34, "eax,[esp]"}}},
    {"8B 44 8E 10", {{26, "mov"}, {34, "eax,[esi+ecx*4+0x10]"}}},
    {"8B 04 61", {{26, "mov"}, {34, "eax,[ecx]"}}},  // index 4: no index, scale ignored
    {"C7 45 FC 00 00 00 00", {{26, "mov"}, {34, "dword ptr [ebp-0x4],0x0"}}},
    {"8D 04 85 00 10 40 00", {{26, "lea"}, {34, "eax,[00401000+eax*4]"}}},
    {"64 A1 00 00 00 00", {{26, "mov"}, {34, "eax,fs:[00000000]"}}},
    {"67 8B 07", {{26, "mov"}, {34, "eax,[bx]"}}},
    {"67 8B 06 34 12", {{26, "mov"}, {34, "eax,[00001234]"}}},
    {"67 8B 42 FE", {{26, "mov"}, {34, "eax,[bp+si-0x2]"}}},
    {"67 8B 81 FE FF", {{26, "mov"}, {34, "eax,[bx+di+0xfffe]"}}},
    {"66 8B C8", {{26, "mov"}, {34, "cx,ax"}}},
    {"66 C7 00 34 12", {{26, "mov"}, {34, "word ptr [eax],0x1234"}}},
    // branches, far pointers, immediates
    {"E8 10 00 00 00", {{26, "call"}, {34, "00401015"}}},
    {"EB FE", {{26, "jmp"}, {34, "00401000"}}},
    {"0F 84 FA FF FF FF", {{26, "je"}, {34, "00401000"}}},
    {"66 E8 FB FF FF FF", {{26, "call"}, {34, "00401001"}}},  // displacement of the address size
    {"67 E8 FD FF", {{26, "call"}, {34, "00001001"}}},
    {"9A 00 10 40 00 1B 00", {{26, "call"}, {34, "001b:00401000"}}},
    {"66 EA 34 12 08 00", {{26, "jmp"}, {34, "0008:00001234"}}},
    {"6A FF", {{26, "push"}, {34, "0xff"}}},
    {"68 00 01 00 00", {{26, "push"}, {34, "0x100"}}},
    {"C2 08 00", {{26, "ret"}, {34, "0x8"}}},
    {"C8 10 00 01", {{26, "enter"}, {34, "0x10,0x1"}}},
    {"6B C0 FF", {{26, "imul"}, {34, "eax,eax,0xff"}}},
    {"CD 2E", {{26, "int"}, {34, "2e"}}},
    {"CC", {{26, "int"}, {34, "3"}}},
    {"D4 10", {{26, "aam"}, {34, "???"}}},
    {"D5 0A", {{26, "aad"}}},
    {"E4 60", {{26, "in"}, {34, "al,60"}}},
    {"EF", {{26, "out"}, {34, "dx,eax"}}},
    // prefixes and the forms they change
    {"F3 A5", {{26, "rep "}, {34, "movsd"}}},
    {"F0 0F C1 08", {{26, "lock"}, {34, "xadd"}, {39, "[eax],ecx"}}},
    {"F2 F0 FF 00", {{26, "repne  lock"}, {38, "inc"}, {42, "dword ptr [eax]"}}},
    {"66 A5", {{26, "movsw"}}},
    {"98", {{26, "cwde"}}},
    {"66 98", {{26, "cbw"}}},
    {"99", {{26, "cdq"}}},
    {"60", {{26, "pushad"}}},
    {"9C", {{26, "pushfd"}}},
    {"6D", {{26, "insd"}}},
    {"CF", {{26, "iretd"}}},
    {"66 CF", {{26, "iret"}}},
    {"0F B7 C0", {{26, "movzx"}, {34, "eax,ax"}}},
    {"0F BE 45 08", {{26, "movsx"}, {34, "eax,byte ptr [ebp+0x8]"}}},
    {"0F 01 E0", {{26, "smsw"}, {34, "al"}}},
    {"0F 01 15 00 10 40 00", {{26, "lgdt"}, {34, "[00401000]"}}},
    {"0F 20 C0", {{26, "mov"}, {34, "eax,cr0"}}},
    {"0F 23 F8", {{26, "mov"}, {34, "dr7,eax"}}},
    {"0F 24 D8", {{26, "mov"}, {34, "eax,tr3"}}},
    {"E3 FE", {{26, "jecxz"}, {34, "00401000"}}},
    {"67 E3 FD", {{26, "jcxz"}, {34, "00001000"}}},
    {"DC E9", {{26, "fsubr"}, {34, "st(1),st"}}},
    {"DD 45 F8", {{26, "fld"}, {34, "qword ptr [ebp-0x8]"}}},
    {"D9 7D FC", {{26, "fstcw"}, {34, "[ebp-0x4]"}}},
    {"DF E0", {{26, "fstsw"}}},
    {"DB 2D 00 10 40 00", {{26, "fld"}, {34, "tbyte ptr [00401000]"}}},
    {"D9 E8", {{26, "fld1"}}},
    {"2E 90", {{26, "nop"}}},
    {"2E 8B C0", {{26, "mov"}, {34, "eax,cs:eax"}}},
    {"26 3E 8B 00", {{26, "mov"}, {34, "eax,ds:[eax]"}}},  // the last override wins
    {"8C D8", {{26, "mov"}, {34, "eax,ds"}}},
    {"8E F0", {{26, "mov"}, {34, "???,eax"}}},  // reg 6 names no segment register
    {"8C F8", {{26, "mov"}, {34, "eax,???"}}},
    // column layout: long bytes push the text right, long operands pull it left
    {"C7 84 98 00 10 00 00 78 56 34 12", {{32, "mov"}, {36, "dword ptr [eax+ebx*4+0x1000],0x12345678"}}},
    {"64 C7 84 98 00 10 00 00 78 56 34 12",
     {{59, "mov"}, {67, "dword ptr fs:[eax+ebx*4+0x1000],0x12345678"}}},
    {"F3 64 C7 84 98 F8 FF FF FF 78 56 34 12",
     {{57, "rep "}, {62, "mov"}, {66, "dword ptr fs:[eax+ebx*4+0xfffffff8],0x12345678"}}},
    // 15 lock prefixes: prefix text and mnemonic pass 76 characters, so single blanks
    {"F0 F0 F0 F0 F0 F0 F0 F0 F0 F0 F0 F0 F0 F0 F0 90",
     {{42, "lock lock lock lock lock lock lock lock lock lock lock lock lock lock lock"}, {117, "nop"}}},
};

// Each case decodes as one whole line that takes all its bytes.
void ExpectWholeLines(const LineCase* begin, const LineCase* end) {
    for (const LineCase* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->bytes);
        const std::vector<uint8_t> bytes = ParseBytes(c->bytes);
        const DecodedLine decoded = DecodeAt(kAt, bytes);
        EXPECT_TRUE(decoded.ok);
        EXPECT_EQ(decoded.length, bytes.size());
        // The window starts at position 0, so after a success its position equals the
        // instruction's length. Checking both catches a decoder that reports the right length but
        // moves by another.
        EXPECT_EQ(decoded.position, bytes.size());
        EXPECT_EQ(decoded.text, ExpectedLine(kAt, bytes, c->pieces));
    }
}

TEST(DecodeInstruction, WritesWholeLines) {
    // Long encodings show how the columns give way. The 11 bytes of C7 84 98 00 10 00 00 78 56 34
    // 12 fill columns 9 to 30, so after one blank "mov" starts at 32, and its operand at 36 after
    // another. With 15 lock prefixes the 16 bytes end at column 40, the prefix text fills 42 to
    // 115 and "nop" follows at 117.
    ExpectWholeLines(std::begin(kLineCases), std::end(kLineCases));
}

// The maps after the 486: the rest of 0F, MMX, SSE to SSE4.2, 3DNow! and the three-byte
// maps, where a mandatory prefix selects the instruction (and then prints no rep and changes
// no operand size), and VEX and EVEX, whose lengths the lines after them depend on.
const LineCase kLaterMapCases[] = {
    // two-byte opcodes after the 486
    {"0F 0B", {{26, "ud2"}}},
    {"0F B9 C8", {{26, "ud1"}, {34, "ecx,eax"}}},
    {"0F 1F 44 00 00", {{26, "nop"}, {34, "dword ptr [eax+eax]"}}},
    {"66 0F 1F 44 00 00", {{26, "nop"}, {34, "word ptr [eax+eax]"}}},
    {"0F 18 08", {{26, "prefetcht0"}, {37, "byte ptr [eax]"}}},
    {"0F 44 C1", {{26, "cmovz"}, {34, "eax,ecx"}}},
    {"66 0F 4F 45 08", {{26, "cmovnle"}, {34, "ax,[ebp+0x8]"}}},
    {"0F B1 11", {{26, "cmpxchg"}, {34, "[ecx],edx"}}},
    {"F0 0F B1 11", {{26, "lock"}, {34, "cmpxchg"}, {42, "[ecx],edx"}}},
    {"0F BC C1", {{26, "bsf"}, {34, "eax,ecx"}}},
    {"F3 0F BC C1", {{26, "tzcnt"}, {34, "eax,ecx"}}},
    {"F3 0F B8 C1", {{26, "popcnt"}, {34, "eax,ecx"}}},
    {"66 F3 0F BD C1", {{26, "lzcnt"}, {34, "ax,cx"}}},  // 66 keeps its operand size
    {"F0 F3 0F B8 C1", {{26, "lock"}, {34, "popcnt"}, {41, "eax,ecx"}}},
    {"0F 38 F0 06", {{26, "movbe"}, {34, "eax,[esi]"}}},
    {"66 0F 38 F1 06", {{26, "movbe"}, {34, "[esi],ax"}}},
    {"F2 0F 38 F0 C1", {{26, "crc32"}, {34, "eax,cl"}}},
    {"F2 0F 38 F1 06", {{26, "crc32"}, {34, "eax,dword ptr [esi]"}}},
    {"F3 0F 1E FB", {{26, "endbr32"}}},
    {"F3 90", {{26, "pause"}}},
    {"0F AE E8", {{26, "lfence"}}},
    {"0F AE F0", {{26, "mfence"}}},
    {"0F AE 5D FC", {{26, "stmxcsr"}, {34, "dword ptr [ebp-0x4]"}}},
    {"0F AE 38", {{26, "clflush"}, {34, "byte ptr [eax]"}}},
    {"0F 01 D0", {{26, "xgetbv"}}},
    {"0F 01 F9", {{26, "rdtscp"}}},
    {"0F 01 38", {{26, "invlpg"}, {34, "[eax]"}}},
    {"0F C7 F0", {{26, "rdrand"}, {34, "eax"}}},
    {"0F C7 0E", {{26, "cmpxchg8b"}, {36, "qword ptr [esi]"}}},
    {"0F 0D 08", {{26, "prefetchw"}, {36, "byte ptr [eax]"}}},
    {"DB F1", {{26, "fcomi"}, {34, "st,st(1)"}}},
    {"DF E9", {{26, "fucomip"}, {34, "st,st(1)"}}},
    {"DA C1", {{26, "fcmovb"}, {34, "st,st(1)"}}},
    {"DB D1", {{26, "fcmovnbe"}, {35, "st,st(1)"}}},
    {"DD 4D F8", {{26, "fisttp"}, {34, "qword ptr [ebp-0x8]"}}},
    // SSE and SSE2: the prefix selects, and a prefix without a form of its own keeps its meaning
    {"0F 28 00", {{26, "movaps"}, {34, "xmm0,[eax]"}}},
    {"66 0F 28 C1", {{26, "movapd"}, {34, "xmm0,xmm1"}}},
    {"F3 0F 5E C1", {{26, "divss"}, {34, "xmm0,xmm1"}}},
    {"F2 0F 5E 45 F8", {{26, "divsd"}, {34, "xmm0,qword ptr [ebp-0x8]"}}},
    {"F3 0F 28 C1", {{26, "rep "}, {34, "movaps"}, {41, "xmm0,xmm1"}}},
    {"F2 0F 10 45 F8", {{26, "movsd"}, {34, "xmm0,qword ptr [ebp-0x8]"}}},
    {"F2 0F 11 04 24", {{26, "movsd"}, {34, "qword ptr [esp],xmm0"}}},
    {"F3 0F 10 05 00 10 40 00", {{26, "movss"}, {34, "xmm0,dword ptr [00401000]"}}},
    {"0F 10 4C 24 10", {{26, "movups"}, {34, "xmm1,[esp+0x10]"}}},
    {"66 0F 11 0E", {{26, "movupd"}, {34, "[esi],xmm1"}}},
    {"0F 57 C0", {{26, "xorps"}, {34, "xmm0,xmm0"}}},
    {"66 0F EF C0", {{26, "pxor"}, {34, "xmm0,xmm0"}}},
    {"0F EF C0", {{26, "pxor"}, {34, "mm0,mm0"}}},
    {"66 0F 6E C0", {{26, "movd"}, {34, "xmm0,eax"}}},
    {"66 0F 7E C0", {{26, "movd"}, {34, "eax,xmm0"}}},
    {"0F 6E 4D 08", {{26, "movd"}, {34, "mm1,dword ptr [ebp+0x8]"}}},
    {"F3 0F 7E 45 F8", {{26, "movq"}, {34, "xmm0,qword ptr [ebp-0x8]"}}},
    {"66 0F D6 45 F8", {{26, "movq"}, {34, "qword ptr [ebp-0x8],xmm0"}}},
    {"0F 6F C1", {{26, "movq"}, {34, "mm0,mm1"}}},
    {"F3 0F 6F 06", {{26, "movdqu"}, {34, "xmm0,[esi]"}}},
    {"F2 0F 2C C0", {{26, "cvttsd2si"}, {36, "eax,xmm0"}}},
    {"F2 0F 2A 45 08", {{26, "cvtsi2sd"}, {35, "xmm0,dword ptr [ebp+0x8]"}}},
    {"66 0F 2E C1", {{26, "ucomisd"}, {34, "xmm0,xmm1"}}},
    {"0F 50 C1", {{26, "movmskps"}, {35, "eax,xmm1"}}},
    {"66 0F 70 C1 1B", {{26, "pshufd"}, {34, "xmm0,xmm1,0x1b"}}},
    {"F2 0F 70 C1 1B", {{26, "pshuflw"}, {34, "xmm0,xmm1,0x1b"}}},
    {"66 0F 73 D8 04", {{26, "psrldq"}, {34, "xmm0,0x4"}}},
    {"0F 71 D0 02", {{26, "psrlw"}, {34, "mm0,0x2"}}},
    {"66 0F 72 E0 1F", {{26, "psrad"}, {34, "xmm0,0x1f"}}},
    {"0F 12 C1", {{26, "movhlps"}, {34, "xmm0,xmm1"}}},
    {"0F 12 00", {{26, "movlps"}, {34, "xmm0,qword ptr [eax]"}}},
    {"0F 16 C1", {{26, "movlhps"}, {34, "xmm0,xmm1"}}},
    {"0F C2 C1 01", {{26, "cmpps"}, {34, "xmm0,xmm1,0x1"}}},
    {"66 0F C4 C0 03", {{26, "pinsrw"}, {34, "xmm0,eax,0x3"}}},
    {"66 0F D7 C1", {{26, "pmovmskb"}, {35, "eax,xmm1"}}},
    {"66 0F E6 C1", {{26, "cvttpd2dq"}, {36, "xmm0,xmm1"}}},
    {"F3 0F E6 C1", {{26, "cvtdq2pd"}, {35, "xmm0,xmm1"}}},
    {"0F 0F C1 9E", {{26, "pfadd"}, {34, "mm0,mm1"}}},
    // SSE3 to SSE4.2 and the three-byte maps
    {"F2 0F 7C C1", {{26, "haddps"}, {34, "xmm0,xmm1"}}},
    {"F2 0F F0 06", {{26, "lddqu"}, {34, "xmm0,[esi]"}}},
    {"66 0F 38 00 C1", {{26, "pshufb"}, {34, "xmm0,xmm1"}}},
    {"0F 38 00 C1", {{26, "pshufb"}, {34, "mm0,mm1"}}},
    {"66 0F 38 30 00", {{26, "pmovzxbw"}, {35, "xmm0,qword ptr [eax]"}}},
    {"66 0F 38 40 C1", {{26, "pmulld"}, {34, "xmm0,xmm1"}}},
    {"66 0F 3A 0F C1 08", {{26, "palignr"}, {34, "xmm0,xmm1,0x8"}}},
    {"66 0F 3A 16 C0 01", {{26, "pextrd"}, {34, "eax,xmm0,0x1"}}},
    {"66 0F 3A 63 C1 0C", {{26, "pcmpistri"}, {36, "xmm0,xmm1,0xc"}}},
    {"66 0F 3A 44 C1 11", {{26, "pclmulqdq"}, {36, "xmm0,xmm1,0x11"}}},
    {"66 0F 38 DC C1", {{26, "aesenc"}, {34, "xmm0,xmm1"}}},
    // VEX (C5, C4) and EVEX (62): whole lengths; les, lds and bound stay with a memory operand
    {"C5 F8 28 C1", {{26, "vmovaps"}, {34, "xmm0,xmm1"}}},
    {"C5 FC 28 C1", {{26, "vmovaps"}, {34, "ymm0,ymm1"}}},
    {"C5 FD 6F 00", {{26, "vmovdqa"}, {34, "ymm0,[eax]"}}},
    {"C5 F2 58 C2", {{26, "vaddss"}, {34, "xmm0,xmm1,xmm2"}}},
    {"C4 E2 79 00 C1", {{26, "vpshufb"}, {34, "xmm0,xmm0,xmm1"}}},
    {"C4 E3 79 0F C1 08", {{26, "vpalignr"}, {35, "xmm0,xmm0,xmm1,0x8"}}},
    {"C5 F8 77", {{26, "vzeroupper"}}},
    {"C5 FC 77", {{26, "vzeroall"}}},
    {"C4 E2 7D 18 40 04", {{26, "avx"}, {34, "ymm0,ymm0,[eax+0x4]"}}},  // vbroadcastss: not in the tables
    {"62 F1 7C 48 28 C1", {{26, "vmovaps"}, {34, "zmm0,zmm1"}}},
    {"C4 00", {{26, "les"}, {34, "eax,[eax]"}}},
    {"C5 46 08", {{26, "lds"}, {34, "eax,[esi+0x8]"}}},
    {"62 45 08", {{26, "bound"}, {34, "eax,[ebp+0x8]"}}},
};

TEST(DecodeInstruction, DecodesTheLaterMaps) {
    // The byte after C4, C5 or 62 decides between two readings. With its top two bits set it
    // belongs to a VEX or EVEX prefix: C5 F8 28 C1 is vmovaps. Otherwise it is the ModRM byte of a
    // memory operand: in C5 46 08 the 46 has top bits 01, which gives lds eax,[esi+0x8]. An
    // instruction without a name in the tables is printed as "avx" but must still take its full
    // length, 6 bytes for C4 E2 7D 18 40 04, or the following line would start in the wrong place.
    ExpectWholeLines(std::begin(kLaterMapCases), std::end(kLaterMapCases));
}

TEST(DecodeInstruction, ListsTheLinesAfterSimdCodeRight) {
    // movaps xmm0,[eax]; jmp: the bytes after 0F 28 are its ModRM, not an add.
    const std::vector<uint8_t> code = ParseBytes("0F 28 00 E9 00 00 00 00 F3 0F 5E C1 C1 F3 0F");
    // The window holds the address of its first byte, its size and the current position. The
    // lengths 3, 5 and 4 lead from 004017F9 to 004017FC and 00401801, which is also the target of
    // the jmp with its displacement of 0. The loop stops after these 12 bytes; the last three are
    // not decoded.
    DecodeWindow window{0x004017F9, static_cast<uint32_t>(code.size()), 0};
    char text[kDecodeTextSize];
    uint32_t address = 0;
    uint32_t length = 0;
    const char* expected[] = {
        "004017f9 0f2800           movaps  xmm0,[eax]",
        "004017fc e900000000       jmp     00401801",
        "00401801 f30f5ec1         divss   xmm0,xmm1",
    };
    for (const char* line : expected) {
        // Pointer and count are taken from window.position anew for each call, so both follow the
        // move made by the call before. ASSERT ends the test at the first failure, since the lines
        // after it would start at the wrong byte.
        ASSERT_TRUE(DecodeInstruction(window, code.data() + window.position, code.size() - window.position,
                                      text, address, length));
        EXPECT_STREQ(text, line);
    }
}

// The bound is the smallest length that the bytes seen so far already demand. 8B 84 24 00 00 has
// opcode, ModRM and SIB and needs a 4-byte displacement, so 7. When 16 bytes do not complete the
// instruction, the bound is 17.
struct FailureCase {
    const char* bytes;
    uint32_t atLeast;  // the length reported exceeds the bytes available
};

// The window ends inside the instruction, or 16 bytes do not hold it.
const FailureCase kFailureCases[] = {
    {"", 1},
    {"8B", 2},
    {"8B 84 24 00 00", 7},
    {"E8 00 00 00", 5},
    {"0F", 2},
    {"C5 F8", 3},  // a VEX prefix without its opcode
    {"0F 38", 3},
    {"66 0F 3A 0F C1", 6},  // palignr without its immediate
    {"66 66 66 66 66 66 66 66 66 66 66 66 66 66 66 66", 17},
    {"F3 F3 F3 F3 F3 F3 F3 F3 F3 F3 F3 F3 F3 F3 F3 C7 05 00 00 00 00", 17},
};

TEST(DecodeInstruction, FailsWhenTheBytesEndInside) {
    for (const FailureCase& c : kFailureCases) {
        SCOPED_TRACE(c.bytes);
        const std::vector<uint8_t> bytes = ParseBytes(c.bytes);
        const DecodedLine decoded = DecodeAt(kAt, bytes);
        // At most 16 bytes appear in the line. The last case supplies 21, of which the first 16
        // are expected in the text, and the length reported still has to exceed 16.
        std::vector<uint8_t> shown(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 16));
        EXPECT_FALSE(decoded.ok);
        EXPECT_GE(decoded.length, c.atLeast);
        EXPECT_GT(decoded.length, shown.size());
        EXPECT_EQ(decoded.position, 0u);
        std::string expected = ExpectedLine(kAt, shown, {}) + "??";
        expected.append(expected.size() < 26 ? 26 - expected.size() : 1, ' ');
        EXPECT_EQ(decoded.text, expected + "???");
    }
}

TEST(DecodeInstruction, MovesThroughAWindowAndStopsAtItsEnd) {
    // push ebp; mov ebp,esp; sub esp,8; then a call cut short by the window's end
    const std::vector<uint8_t> code = ParseBytes("55 8B EC 83 EC 08 E8 00 00 00");
    // The window is 10 bytes long. The three complete instructions take 1, 2 and 3 of them, which
    // leaves 4 for a call that needs 5.
    DecodeWindow window{0x10000000, static_cast<uint32_t>(code.size()), 0};
    char text[kDecodeTextSize];
    // Filled with 'x' so that a line left without its terminator would fail the comparison.
    std::memset(text, 'x', sizeof(text));
    uint32_t address = 0;
    uint32_t length = 0;
    const char* expected[] = {
        "10000000 55               push    ebp",
        "10000001 8bec             mov     ebp,esp",
        "10000003 83ec08           sub     esp,0x8",
    };
    for (const char* line : expected) {
        ASSERT_TRUE(DecodeInstruction(window, code.data() + window.position, code.size() - window.position,
                                      text, address, length));
        EXPECT_STREQ(text, line);
    }
    // The failed call still sets address and length: 10000006, where the call starts, and 5, the
    // size it would need. The position stays at 6, so calling again without more bytes would give
    // the same line.
    EXPECT_FALSE(DecodeInstruction(window, code.data() + window.position, code.size() - window.position, text,
                                   address, length));
    EXPECT_STREQ(text, "10000006 e8000000??       ???");
    EXPECT_EQ(address, 0x10000006u);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(window.position, 6u);
}

TEST(DecodeInstruction, NeverUsesBytesPastThoseAvailable) {
    // The caller read only two bytes of a longer instruction (the rest was unreadable).
    const std::vector<uint8_t> code = ParseBytes("8B 45 08 90");
    DecodeWindow window{kAt, 4, 0};
    char text[kDecodeTextSize];
    uint32_t address = 0;
    uint32_t length = 0;
    EXPECT_FALSE(DecodeInstruction(window, code.data(), 2, text, address, length));
    EXPECT_STREQ(text, "00401000 8b45??           ???");
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(window.position, 0u);
}

#ifndef _WIN32
// Decodes keep no state between them or beside each other: threads decoding the same cases
// at once each get the lines one thread alone gets.
TEST(DecodeInstruction, DecodesOnSeveralThreadsAtOnce) {
    std::vector<std::vector<uint8_t>> inputs;
    for (const LineCase& c : kLineCases) inputs.push_back(ParseBytes(c.bytes));
    for (const LineCase& c : kLaterMapCases) inputs.push_back(ParseBytes(c.bytes));
    std::vector<std::string> expected;
    for (const std::vector<uint8_t>& bytes : inputs) expected.push_back(DecodeAt(kAt, bytes).text);
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    int wrong[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                for (size_t i = 0; i < inputs.size(); ++i)
                    wrong[t] += DecodeAt(kAt, inputs[i]).text != expected[i];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}
#endif

}  // namespace
