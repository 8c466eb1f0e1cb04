// Hand-made unwind tables: damaged ones the reader must refuse without faulting or looping, and
// the checks of one unwind step against the stack.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "process/CallFrameInfo.h"
#include "process/FakeMemory.h"

namespace {

constexpr uint32_t kTable = 0x00405000;
constexpr uint32_t kCode = 0x00401000;
constexpr uint32_t kStackLimit = 0x0012E000;
constexpr uint32_t kStackBase = 0x00130000;

// An .eh_frame laid out entry by entry, as GCC writes it for i386: CIEs "zR" with pc-relative
// 32-bit pointers, code alignment 1, data alignment -4, return address in column 8.
class EhFrame {
  public:
    using Bytes = std::vector<uint8_t>;

    uint32_t AddCie(const Bytes& instructions) {
        const uint32_t at = Here();
        Bytes body = {0, 0, 0, 0, 1, 'z', 'R', 0, 1, 0x7C, 8, 1, 0x1B};
        body.insert(body.end(), instructions.begin(), instructions.end());
        Entry(body);
        return at;
    }
    uint32_t AddFde(uint32_t cie, uint32_t begin, uint32_t range, const Bytes& instructions) {
        const uint32_t at = Here();
        Bytes body;
        Word(body, at + 4 - cie);
        Word(body, begin - (at + 8));
        Word(body, range);
        body.push_back(0);  // no augmentation data
        body.insert(body.end(), instructions.begin(), instructions.end());
        Entry(body);
        return at;
    }
    void AddRaw(const Bytes& raw) { bytes_.insert(bytes_.end(), raw.begin(), raw.end()); }
    void Patch(uint32_t address, uint32_t value) {
        for (uint32_t i = 0; i < 4; ++i)
            bytes_[address - kTable + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    void PatchByte(uint32_t address, uint8_t value) { bytes_[address - kTable] = value; }
    CfiSection Map(FakeMemory& memory) const {
        memory.Map(kTable, bytes_.size(), false) = bytes_;
        return CfiSection{kTable, static_cast<uint32_t>(bytes_.size())};
    }

  private:
    uint32_t Here() const { return kTable + static_cast<uint32_t>(bytes_.size()); }
    static void Word(Bytes& b, uint32_t v) {
        for (uint32_t i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void Entry(Bytes body) {
        while ((body.size() + 4) % 4 != 0) body.push_back(0);  // DW_CFA_nop
        Bytes length;
        Word(length, static_cast<uint32_t>(body.size()));
        AddRaw(length);
        AddRaw(body);
    }
    Bytes bytes_;
};

// def_cfa esp+4, return address at cfa-4: every i386 CIE's start.
const EhFrame::Bytes kCieStart = {0x0C, 4, 4, 0x88, 1};
// push ebx at +1 (cfa esp+8, ebx at cfa-8), sub esp,8 at +2 (cfa esp+16).
const EhFrame::Bytes kPushAndReserve = {0x41, 0x0E, 8, 0x83, 2, 0x41, 0x0E, 16};

bool RowAt(const FakeMemory& memory, const CfiSection& section, uint32_t pc, CfiRow* row) {
    return FindCallFrameRow(memory, section, pc, row);
}

}  // namespace

TEST(CallFrameInfo, FollowsAdvancesAcrossTheRows) {
    EhFrame table;
    const uint32_t cie = table.AddCie(kCieStart);
    table.AddFde(cie, kCode, 0x20, kPushAndReserve);
    FakeMemory memory;
    const CfiSection section = table.Map(memory);
    struct RowCase {
        uint32_t pc;
        int32_t cfaOffset;
        CfiRuleKind ebx;
    };
    const RowCase kRows[] = {
        {kCode, 4, CfiRuleKind::Same},
        {kCode + 1, 8, CfiRuleKind::Offset},
        {kCode + 2, 16, CfiRuleKind::Offset},
        {kCode + 0x1F, 16, CfiRuleKind::Offset},
    };
    for (const RowCase& c : kRows) {
        SCOPED_TRACE(c.pc);
        CfiRow row;
        ASSERT_TRUE(RowAt(memory, section, c.pc, &row));
        EXPECT_EQ(row.cfa.kind, CfiRuleKind::Register);
        EXPECT_EQ(row.cfa.reg, kCfiEsp);
        EXPECT_EQ(row.cfa.offset, c.cfaOffset);
        EXPECT_EQ(row.registers[kCfiEbx].kind, c.ebx);
        EXPECT_EQ(row.registers[kCfiEip].offset, -4);
    }
    CfiRow row;
    EXPECT_FALSE(RowAt(memory, section, kCode + 0x20, &row)) << "one past the FDE's range";
    EXPECT_FALSE(RowAt(memory, section, kCode - 1, &row));
}

// Found by the fuzzer: a factored offset whose product with the data factor passes 32 bits.
TEST(CallFrameInfo, AFactoredOffsetPast32BitsWrapsWithoutOverflow) {
    EhFrame table;
    table.AddFde(table.AddCie(kCieStart), kCode, 0x20, {0x11, kCfiEbx, 0xF2, 0xFA, 0x98, 0xC5, 0x7C});
    FakeMemory memory;
    const CfiSection section = table.Map(memory);
    CfiRow row;
    ASSERT_TRUE(FindCallFrameRow(memory, section, kCode, &row));
    EXPECT_EQ(static_cast<uint32_t>(row.registers[kCfiEbx].offset), 0xDD670A38u);
}

TEST(CallFrameInfo, ReadsPastAZeroTerminatorLikeTheLinkerLeavesBetweenObjects) {
    EhFrame table;
    const uint32_t first = table.AddCie(kCieStart);
    table.AddFde(first, kCode, 0x10, {});
    table.AddRaw({0, 0, 0, 0});
    const uint32_t second = table.AddCie(kCieStart);
    table.AddFde(second, kCode + 0x100, 0x10, kPushAndReserve);
    FakeMemory memory;
    const CfiSection section = table.Map(memory);
    CfiRow row;
    ASSERT_TRUE(RowAt(memory, section, kCode + 0x102, &row));
    EXPECT_EQ(row.cfa.offset, 16);
}

// Each damaged table is refused for a pc its FDE would cover, without a fault (the fake memory
// ends at the section) and without a loop.
TEST(CallFrameInfo, RefusesDamagedTables) {
    struct Damage {
        const char* what;
        void (*make)(EhFrame&);
    };
    const Damage kDamage[] = {
        {"FDE length past the section",
         [](EhFrame& t) {
             const uint32_t fde = t.AddFde(t.AddCie(kCieStart), kCode, 0x20, {});
             t.Patch(fde, 0x1000);
         }},
        {"CIE length past the section",
         [](EhFrame& t) {
             const uint32_t cie = t.AddCie(kCieStart);
             t.AddFde(cie, kCode, 0x20, {});
             t.Patch(cie, 0xFFFFFFF0u);
         }},
        {"CIE pointer to the FDE itself",
         [](EhFrame& t) {
             t.AddCie(kCieStart);
             const uint32_t fde = t.AddFde(kTable, kCode, 0x20, {});
             t.Patch(fde + 4, 4);
         }},
        {"CIE pointer before the section",
         [](EhFrame& t) {
             t.AddCie(kCieStart);
             const uint32_t fde = t.AddFde(kTable, kCode, 0x20, {});
             t.Patch(fde + 4, fde + 4 - kTable + 0x100);
         }},
        {"CIE pointer to another FDE",
         [](EhFrame& t) {
             const uint32_t cie = t.AddCie(kCieStart);
             const uint32_t other = t.AddFde(cie, kCode + 0x100, 0x20, {});
             const uint32_t fde = t.AddFde(cie, kCode, 0x20, {});
             t.Patch(fde + 4, fde + 4 - other);
         }},
        {"expression longer than its entry",
         [](EhFrame& t) {
             t.AddFde(t.AddCie(kCieStart), kCode, 0x20, {0x0F, 0x7F, 0x75, 0x7C, 0x06});
         }},
        {"LEB128 that never ends",
         [](EhFrame& t) {
             t.AddFde(t.AddCie(kCieStart), kCode, 0x20, {0x0E, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
         }},
        {"restore_state with nothing remembered",
         [](EhFrame& t) { t.AddFde(t.AddCie(kCieStart), kCode, 0x20, {0x0B}); }},
        {"remember_state nested too deep",
         [](EhFrame& t) {
             t.AddFde(t.AddCie(kCieStart), kCode, 0x20,
                      {0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A});
         }},
        {"unknown instruction", [](EhFrame& t) { t.AddFde(t.AddCie(kCieStart), kCode, 0x20, {0x3F}); }},
        {"return address column other than eip",
         [](EhFrame& t) {
             const uint32_t cie = t.AddCie(kCieStart);
             t.AddFde(cie, kCode, 0x20, {});
             t.PatchByte(cie + 14, kCfiEbp);  // length, id, version, "zR", the two factors
         }},
    };
    for (const Damage& d : kDamage) {
        SCOPED_TRACE(d.what);
        EhFrame table;
        d.make(table);
        FakeMemory memory;
        const CfiSection section = table.Map(memory);
        CfiRow row;
        EXPECT_FALSE(RowAt(memory, section, kCode + 4, &row));
    }
}

namespace {

// A frame of the function kPushAndReserve describes, stopped at kCode + 4: esp, then 8 bytes
// reserved, the saved ebx, the return address.
struct Frame {
    FakeMemory memory;
    CfiSection section{};
    CfiRegisters callee{};
    static constexpr uint32_t kEsp = 0x0012FF00;
    static constexpr uint32_t kReturn = 0x00402345;

    explicit Frame(const EhFrame::Bytes& instructions = kPushAndReserve) {
        EhFrame table;
        table.AddFde(table.AddCie(kCieStart), kCode, 0x20, instructions);
        section = table.Map(memory);
        memory.Map(kStackLimit, kStackBase - kStackLimit);
        memory.PutWord(kEsp + 8, 0xB0B0B0B0);  // saved ebx
        memory.PutWord(kEsp + 12, kReturn);
        callee.Set(kCfiEip, kCode + 4);
        callee.Set(kCfiEsp, kEsp);
        callee.Set(kCfiEbp, 0x0012FFA0);
        callee.Set(kCfiEbx, 0x11111111);
    }
    bool Unwind(const StackBounds& stack, CfiRegisters* caller) const {
        return UnwindByCallFrameInfo(memory, section, stack, callee, false, caller);
    }
};

}  // namespace

TEST(CallFrameInfo, UnwindsToTheCallerWithItsSavedRegisters) {
    Frame frame;
    CfiRegisters caller{};
    ASSERT_TRUE(frame.Unwind(StackBounds{kStackLimit, kStackBase}, &caller));
    EXPECT_EQ(caller.value[kCfiEip], Frame::kReturn);
    EXPECT_EQ(caller.value[kCfiEsp], Frame::kEsp + 16);
    EXPECT_EQ(caller.value[kCfiEbx], 0xB0B0B0B0u);
    EXPECT_EQ(caller.value[kCfiEbp], 0x0012FFA0u) << "a register no rule names keeps its value";
}

TEST(CallFrameInfo, RefusesAStepThatLeavesTheStack) {
    struct StepCase {
        const char* what;
        StackBounds stack;
        uint32_t esp;
    };
    const StepCase kCases[] = {
        {"CFA above the stack's base", {kStackLimit, Frame::kEsp + 8}, Frame::kEsp},
        {"CFA below the stack's limit", {Frame::kEsp + 0x100, kStackBase}, Frame::kEsp},
    };
    for (const StepCase& c : kCases) {
        SCOPED_TRACE(c.what);
        Frame frame;
        CfiRegisters caller{};
        EXPECT_FALSE(frame.Unwind(c.stack, &caller));
    }
    // A CFA that does not rise above esp: def_cfa esp+0.
    Frame sinking(EhFrame::Bytes{0x0E, 0});
    CfiRegisters caller{};
    EXPECT_FALSE(sinking.Unwind(StackBounds{kStackLimit, kStackBase}, &caller));
    // A return address of 0.
    Frame last;
    last.memory.PutWord(Frame::kEsp + 12, 0);
    EXPECT_FALSE(last.Unwind(StackBounds{kStackLimit, kStackBase}, &caller));
}

TEST(CallFrameInfo, EvaluatesTheRealigningProloguesExpressions) {
    // GCC's main with `and esp, -16`: CFA = *(ebp - 4), ebp saved at the address ebp + 0.
    Frame frame(EhFrame::Bytes{0x0F, 3, 0x75, 0x7C, 0x06, 0x10, 5, 2, 0x75, 0x00});
    const uint32_t ebp = 0x0012FF40;
    frame.callee.Set(kCfiEbp, ebp);
    frame.memory.PutWord(ebp - 4, Frame::kEsp + 12);  // the CFA the prologue kept
    frame.memory.PutWord(ebp, 0x0012FFE0);            // the caller's ebp
    CfiRegisters caller{};
    ASSERT_TRUE(frame.Unwind(StackBounds{kStackLimit, kStackBase}, &caller));
    EXPECT_EQ(caller.value[kCfiEsp], Frame::kEsp + 12);
    EXPECT_EQ(caller.value[kCfiEip], 0xB0B0B0B0u) << "return address at CFA - 4";
    EXPECT_EQ(caller.value[kCfiEbp], 0x0012FFE0u);

    // A branch is not among the forms evaluated: the step is refused.
    Frame branching(EhFrame::Bytes{0x0F, 4, 0x75, 0x7C, 0x2F, 0x00});
    EXPECT_FALSE(branching.Unwind(StackBounds{kStackLimit, kStackBase}, &caller));
    // Nor is a CFA that needs a register the walk does not know.
    Frame unknown(EhFrame::Bytes{0x0D, kCfiEsi});
    EXPECT_FALSE(unknown.Unwind(StackBounds{kStackLimit, kStackBase}, &caller));
}
