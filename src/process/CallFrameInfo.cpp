#include "process/CallFrameInfo.h"

#include <cstddef>
#include <cstring>

#include "image/PeLayout.h"

namespace zkexhand {

namespace {

// Pointer encodings (the low nibble the format, the next three bits what it is relative to).
constexpr uint8_t kPeOmit = 0xFF;
constexpr uint8_t kPeAbsPtr = 0x00;
constexpr uint8_t kPeUleb128 = 0x01;
constexpr uint8_t kPeUdata2 = 0x02;
constexpr uint8_t kPeUdata4 = 0x03;
constexpr uint8_t kPeUdata8 = 0x04;
constexpr uint8_t kPeSleb128 = 0x09;
constexpr uint8_t kPeSdata2 = 0x0A;
constexpr uint8_t kPeSdata4 = 0x0B;
constexpr uint8_t kPeSdata8 = 0x0C;
constexpr uint8_t kPePcRel = 0x10;
constexpr uint8_t kPeAligned = 0x50;
constexpr uint8_t kPeIndirect = 0x80;

// Saved rows of remember_state; GCC nests them one or two deep.
constexpr uint32_t kMaxRememberDepth = 8;
constexpr uint32_t kMaxExpressionStack = 16;

// Reads the section through a window, so that the scan for an FDE makes one checked read per
// window rather than one per field.
class SectionReader {
  public:
    SectionReader(const ProcessMemory& memory, const CfiSection& section)
        : memory_(memory), section_(section) {}

    uint32_t Start() const { return section_.address; }
    // One past the section's last byte; a section that would wrap ends at the top of memory.
    uint32_t End() const {
        return section_.size <= 0xFFFFFFFFu - section_.address ? section_.address + section_.size
                                                               : 0xFFFFFFFFu;
    }
    bool Byte(uint32_t address, uint8_t* out) {
        if (address < Start() || address >= End()) return false;
        if (address - windowStart_ >= windowLength_ || address < windowStart_) {
            const uint32_t left = End() - address;
            windowStart_ = address;
            windowLength_ =
                static_cast<uint32_t>(memory_.Read(address, window_, left < kWindow ? left : kWindow));
            if (windowLength_ == 0) return false;
        }
        *out = window_[address - windowStart_];
        return true;
    }

  private:
    static constexpr uint32_t kWindow = 512;
    const ProcessMemory& memory_;
    const CfiSection section_;
    uint8_t window_[kWindow];
    uint32_t windowStart_ = 0;
    uint32_t windowLength_ = 0;
};

// A position in [at, end) of the section; the first read past end or of bytes that cannot be
// read fails it, and every read after that fails too.
class Cursor {
  public:
    Cursor(SectionReader& reader, uint32_t at, uint32_t end) : reader_(reader), at_(at), end_(end) {}

    bool Ok() const { return ok_; }
    bool AtEnd() const { return !ok_ || at_ >= end_; }
    uint32_t At() const { return at_; }
    uint32_t Left() const { return ok_ && at_ < end_ ? end_ - at_ : 0; }
    bool Fail() { return ok_ = false; }

    uint8_t U8() {
        uint8_t b = 0;
        if (!ok_ || at_ >= end_ || !reader_.Byte(at_, &b)) {
            ok_ = false;
            return 0;
        }
        ++at_;
        return b;
    }
    uint32_t Unsigned(uint32_t bytes) {
        uint32_t value = 0;
        for (uint32_t i = 0; i < bytes; ++i) value |= static_cast<uint32_t>(U8()) << (8 * i);
        return value;
    }
    uint64_t U64() {
        const uint64_t low = Unsigned(4);
        return low | static_cast<uint64_t>(Unsigned(4)) << 32;
    }
    // LEB128 values wider than 32 bits do not occur in these tables: past five bytes fails.
    uint32_t Uleb() {
        uint32_t value = 0;
        for (uint32_t shift = 0; shift < 35; shift += 7) {
            const uint8_t b = U8();
            value |= static_cast<uint32_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) return value;
        }
        ok_ = false;
        return 0;
    }
    int32_t Sleb() {
        uint32_t value = 0;
        for (uint32_t shift = 0; shift < 35; shift += 7) {
            const uint8_t b = U8();
            value |= static_cast<uint32_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) {
                if (shift + 7 < 32 && (b & 0x40) != 0) value |= ~0u << (shift + 7);
                return static_cast<int32_t>(value);
            }
        }
        ok_ = false;
        return 0;
    }
    void Skip(uint32_t bytes) {
        if (bytes > Left()) {
            ok_ = false;
            return;
        }
        at_ += bytes;
    }

  private:
    SectionReader& reader_;
    uint32_t at_;
    uint32_t end_;
    bool ok_ = true;
};

// A value in the pointer encoding; pc-relative values count from the field's own address.
// Encodings that need a base this reader does not have (text, data, function) fail, as does
// an indirect value unless skipOnly (a personality routine is only stepped over).
bool ReadEncoded(Cursor& c, uint8_t encoding, bool skipOnly, uint32_t* out) {
    if (encoding == kPeOmit) return c.Fail();
    if ((encoding & 0x70) == kPeAligned) {
        c.Skip((4 - c.At() % 4) % 4);
        encoding = kPeAbsPtr;
    }
    const uint32_t field = c.At();
    uint32_t value = 0;
    switch (encoding & 0x0F) {
        case kPeAbsPtr:
        case kPeUdata4:
        case kPeSdata4:
            value = c.Unsigned(4);
            break;
        case kPeUleb128:
            value = c.Uleb();
            break;
        case kPeSleb128:
            value = static_cast<uint32_t>(c.Sleb());
            break;
        case kPeUdata2:
            value = c.Unsigned(2);
            break;
        case kPeSdata2:
            value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(c.Unsigned(2))));
            break;
        case kPeUdata8:
        case kPeSdata8:
            value = static_cast<uint32_t>(c.U64());
            break;
        default:
            return c.Fail();
    }
    if (!c.Ok()) return false;
    if (skipOnly) return true;
    if ((encoding & kPeIndirect) != 0) return c.Fail();
    switch (encoding & 0x70) {
        case 0:
            break;
        case kPePcRel:
            value += field;
            break;
        default:
            return c.Fail();
    }
    *out = value;
    return true;
}

// What a CIE says for its FDEs.
struct Cie {
    uint32_t codeAlign = 1;
    int32_t dataAlign = 0;
    uint8_t fdeEncoding = kPeAbsPtr;
    bool augmentationData = false;  // 'z': FDEs carry a length before their own data
    uint32_t instructions = 0;
    uint32_t end = 0;
};

// An entry's header at `at`: its end and the CIE id/pointer field's address. False at the
// terminator (length 0), a 64-bit entry, or a length past the section.
bool ReadEntryHeader(SectionReader& reader, uint32_t at, uint32_t* idField, uint32_t* end) {
    Cursor c(reader, at, reader.End());
    const uint32_t length = c.Unsigned(4);
    if (!c.Ok() || length == 0 || length == 0xFFFFFFFFu || length < 4 || length > c.Left()) return false;
    *idField = c.At();
    *end = c.At() + length;
    return true;
}

bool ParseCie(SectionReader& reader, uint32_t at, Cie* cie) {
    uint32_t idField = 0, end = 0;
    if (!ReadEntryHeader(reader, at, &idField, &end)) return false;
    Cursor c(reader, idField, end);
    if (c.Unsigned(4) != 0) return false;  // an FDE where its CIE should be
    const uint8_t version = c.U8();
    if (version != 1 && version != 3) return false;
    char augmentation[8];
    uint32_t n = 0;
    for (;;) {
        const uint8_t ch = c.U8();
        if (!c.Ok()) return false;
        if (ch == 0) break;
        if (n + 1 >= sizeof(augmentation)) return false;
        augmentation[n++] = static_cast<char>(ch);
    }
    augmentation[n] = '\0';
    cie->codeAlign = c.Uleb();
    cie->dataAlign = c.Sleb();
    const uint32_t returnColumn = version == 1 ? c.U8() : c.Uleb();
    if (!c.Ok() || returnColumn != kCfiEip || cie->codeAlign == 0) return false;
    cie->augmentationData = n > 0 && augmentation[0] == 'z';
    if (n > 0 && !cie->augmentationData) return false;  // "eh" and the like: not for i386 PE
    if (cie->augmentationData) {
        const uint32_t dataLength = c.Uleb();
        if (!c.Ok() || dataLength > c.Left()) return false;
        const uint32_t dataEnd = c.At() + dataLength;
        for (uint32_t i = 1; i < n; ++i) {
            switch (augmentation[i]) {
                case 'R':
                    cie->fdeEncoding = c.U8();
                    break;
                case 'L':
                    c.U8();
                    break;
                case 'P': {
                    const uint8_t encoding = c.U8();
                    uint32_t ignored = 0;
                    if (!ReadEncoded(c, encoding, true, &ignored)) return false;
                    break;
                }
                case 'S':
                    break;
                default:
                    return false;
            }
        }
        if (!c.Ok() || c.At() > dataEnd) return false;
        c.Skip(dataEnd - c.At());
    }
    if (!c.Ok()) return false;
    cie->instructions = c.At();
    cie->end = end;
    return true;
}

struct RuleSet {
    CfiRule cfa;
    CfiRule registers[kCfiRegisterCount];
};

// Runs a CIE's or an FDE's instructions while they apply at pc, from loc. initial: the rules
// after the CIE's instructions, for restore (null while those run).
class Program {
  public:
    Program(const Cie& cie, uint32_t pc, RuleSet& rules) : cie_(cie), pc_(pc), rules_(rules) {}

    bool Run(Cursor& c, uint32_t* loc, const RuleSet* initial);

  private:
    // Moves loc by delta code units; false (stop, not a failure) when that passes pc.
    bool Advance(uint32_t* loc, uint32_t delta) {
        const uint64_t next = static_cast<uint64_t>(*loc) + static_cast<uint64_t>(delta) * cie_.codeAlign;
        if (next > pc_) return false;
        *loc = static_cast<uint32_t>(next);
        return true;
    }
    // A factored offset; a table's nonsense wraps as the CPU's arithmetic would, never overflows.
    int32_t Scaled(uint32_t factored) const {
        return static_cast<int32_t>(factored * static_cast<uint32_t>(cie_.dataAlign));
    }
    CfiRule* Register(uint32_t reg) { return reg < kCfiRegisterCount ? &rules_.registers[reg] : &ignored_; }
    static CfiRule Rule(CfiRuleKind kind, uint32_t reg, int32_t offset) {
        return CfiRule{kind, static_cast<uint8_t>(reg), offset, 0, 0};
    }
    bool Block(Cursor& c, CfiRule* rule, CfiRuleKind kind) {
        const uint32_t length = c.Uleb();
        const uint32_t at = c.At();
        c.Skip(length);
        if (!c.Ok()) return false;
        *rule = CfiRule{kind, 0, 0, at, length};
        return true;
    }

    const Cie& cie_;
    const uint32_t pc_;
    RuleSet& rules_;
    CfiRule ignored_ = {};  // rules of registers past the ones the walk uses
    RuleSet remembered_[kMaxRememberDepth] = {};
    uint32_t depth_ = 0;
};

bool Program::Run(Cursor& c, uint32_t* loc, const RuleSet* initial) {
    // Every instruction consumes at least one byte of a bounded range.
    while (!c.AtEnd()) {
        const uint8_t op = c.U8();
        const uint8_t low = op & 0x3F;
        switch (op >> 6) {
            case 1:
                if (!Advance(loc, low)) return true;
                continue;
            case 2:
                *Register(low) = Rule(CfiRuleKind::Offset, 0, Scaled(c.Uleb()));
                continue;
            case 3:
                if (initial == nullptr) return false;
                *Register(low) = low < kCfiRegisterCount ? initial->registers[low] : ignored_;
                continue;
            default:
                break;
        }
        switch (op) {
            case 0x00:
                break;    // nop
            case 0x01: {  // set_loc
                uint32_t to = 0;
                if (!ReadEncoded(c, cie_.fdeEncoding, false, &to)) return false;
                if (to > pc_) return true;
                *loc = to;
                break;
            }
            case 0x02:
                if (!Advance(loc, c.U8())) return c.Ok();
                break;
            case 0x03:
                if (!Advance(loc, c.Unsigned(2))) return c.Ok();
                break;
            case 0x04:
                if (!Advance(loc, c.Unsigned(4))) return c.Ok();
                break;
            case 0x05: {  // offset_extended
                const uint32_t reg = c.Uleb();
                *Register(reg) = Rule(CfiRuleKind::Offset, 0, Scaled(c.Uleb()));
                break;
            }
            case 0x06: {  // restore_extended
                const uint32_t reg = c.Uleb();
                if (initial == nullptr) return false;
                *Register(reg) = reg < kCfiRegisterCount ? initial->registers[reg] : ignored_;
                break;
            }
            case 0x07:
                *Register(c.Uleb()) = Rule(CfiRuleKind::Undefined, 0, 0);
                break;
            case 0x08:
                *Register(c.Uleb()) = Rule(CfiRuleKind::Same, 0, 0);
                break;
            case 0x09: {  // register
                const uint32_t reg = c.Uleb();
                const uint32_t from = c.Uleb();
                if (from >= kCfiRegisterCount) return false;
                *Register(reg) = Rule(CfiRuleKind::Register, from, 0);
                break;
            }
            case 0x0A:
                if (depth_ == kMaxRememberDepth) return false;
                remembered_[depth_++] = rules_;
                break;
            case 0x0B:
                if (depth_ == 0) return false;
                rules_ = remembered_[--depth_];
                break;
            case 0x0C: {  // def_cfa
                const uint32_t reg = c.Uleb();
                const uint32_t offset = c.Uleb();
                if (reg >= kCfiRegisterCount) return false;
                rules_.cfa = Rule(CfiRuleKind::Register, reg, static_cast<int32_t>(offset));
                break;
            }
            case 0x0D: {  // def_cfa_register
                const uint32_t reg = c.Uleb();
                if (reg >= kCfiRegisterCount || rules_.cfa.kind != CfiRuleKind::Register) return false;
                rules_.cfa.reg = static_cast<uint8_t>(reg);
                break;
            }
            case 0x0E:  // def_cfa_offset
                if (rules_.cfa.kind != CfiRuleKind::Register) return false;
                rules_.cfa.offset = static_cast<int32_t>(c.Uleb());
                break;
            case 0x0F:
                if (!Block(c, &rules_.cfa, CfiRuleKind::ValExpression)) return false;
                break;
            case 0x10: {  // expression
                const uint32_t reg = c.Uleb();
                if (!Block(c, Register(reg), CfiRuleKind::Expression)) return false;
                break;
            }
            case 0x11: {  // offset_extended_sf
                const uint32_t reg = c.Uleb();
                *Register(reg) = Rule(CfiRuleKind::Offset, 0, Scaled(static_cast<uint32_t>(c.Sleb())));
                break;
            }
            case 0x12: {  // def_cfa_sf
                const uint32_t reg = c.Uleb();
                const int32_t offset = c.Sleb();
                if (reg >= kCfiRegisterCount) return false;
                rules_.cfa = Rule(CfiRuleKind::Register, reg, Scaled(static_cast<uint32_t>(offset)));
                break;
            }
            case 0x13:  // def_cfa_offset_sf
                if (rules_.cfa.kind != CfiRuleKind::Register) return false;
                rules_.cfa.offset = Scaled(static_cast<uint32_t>(c.Sleb()));
                break;
            case 0x14: {  // val_offset
                const uint32_t reg = c.Uleb();
                *Register(reg) = Rule(CfiRuleKind::ValOffset, 0, Scaled(c.Uleb()));
                break;
            }
            case 0x15: {  // val_offset_sf
                const uint32_t reg = c.Uleb();
                *Register(reg) = Rule(CfiRuleKind::ValOffset, 0, Scaled(static_cast<uint32_t>(c.Sleb())));
                break;
            }
            case 0x16: {  // val_expression
                const uint32_t reg = c.Uleb();
                if (!Block(c, Register(reg), CfiRuleKind::ValExpression)) return false;
                break;
            }
            case 0x2E:
                c.Uleb();
                break;    // GNU_args_size: what a call pushed, not needed here
            case 0x2F: {  // GNU_negative_offset_extended
                const uint32_t reg = c.Uleb();
                *Register(reg) = Rule(CfiRuleKind::Offset, 0, -Scaled(c.Uleb()));
                break;
            }
            default:
                return false;
        }
    }
    return c.Ok();
}

// The row at pc of the FDE whose instructions (after its augmentation data) fde reads.
bool RunFde(SectionReader& reader, const Cie& cie, Cursor& fde, uint32_t begin, uint32_t pc, CfiRow* row) {
    if (cie.augmentationData) fde.Skip(fde.Uleb());
    if (!fde.Ok()) return false;
    RuleSet rules{};
    for (CfiRule& r : rules.registers) r = CfiRule{CfiRuleKind::Same, 0, 0, 0, 0};
    rules.cfa = CfiRule{CfiRuleKind::Undefined, 0, 0, 0, 0};
    uint32_t loc = begin;
    {
        Program cieProgram(cie, pc, rules);
        Cursor c(reader, cie.instructions, cie.end);
        // A CIE's instructions carry no advance that matters: they set the rules at begin.
        if (!cieProgram.Run(c, &loc, nullptr)) return false;
    }
    loc = begin;
    const RuleSet initial = rules;
    Program program(cie, pc, rules);
    if (!program.Run(fde, &loc, &initial)) return false;
    if (rules.cfa.kind != CfiRuleKind::Register && rules.cfa.kind != CfiRuleKind::ValExpression) return false;
    row->functionStart = begin;
    row->cfa = rules.cfa;
    std::memcpy(row->registers, rules.registers, sizeof(row->registers));
    return true;
}

}  // namespace

bool FindCallFrameRow(const ProcessMemory& memory, const CfiSection& section, uint32_t pc, CfiRow* row) {
    SectionReader reader(memory, section);
    uint32_t at = reader.Start();
    Cie cie;
    uint32_t cieAt = 0;
    bool cieKnown = false;
    // Each entry moves at by at least 4 bytes, so the scan ends at the section's end.
    for (;;) {
        uint32_t idField = 0, end = 0;
        if (!ReadEntryHeader(reader, at, &idField, &end)) {
            // A zero length ends one object's part of the table; the linker may have put other
            // objects' parts after it.
            Cursor c(reader, at, reader.End());
            if (c.Unsigned(4) != 0 || !c.Ok()) return false;
            at += 4;
            continue;
        }
        Cursor c(reader, idField, end);
        const uint32_t id = c.Unsigned(4);
        if (!c.Ok()) return false;
        if (id != 0) {
            // The pointer counts back from its own field to a CIE that must lie before it:
            // anything else (itself, an FDE, outside the section) is refused at once.
            if (id > idField - reader.Start()) return false;
            const uint32_t target = idField - id;
            uint32_t begin = 0, range = 0;
            if (!cieKnown || target != cieAt) {
                cieKnown = ParseCie(reader, target, &cie);
                cieAt = target;
            }
            if (!cieKnown) return false;
            if (!ReadEncoded(c, cie.fdeEncoding, false, &begin) ||
                !ReadEncoded(c, static_cast<uint8_t>(cie.fdeEncoding & 0x0F), false, &range))
                return false;
            if (pc >= begin && pc - begin < range) return RunFde(reader, cie, c, begin, pc, row);
        }
        at = end;
    }
}

namespace {

// A DWARF expression of the forms GCC and Clang emit for i386 CFI: register-relative values,
// constants, loads and plain arithmetic. Branches and everything else give up. initial: the
// value pushed first (the CFA for a register's rule).
bool Evaluate(const ProcessMemory& memory, const CfiRule& rule, const CfiRegisters& regs,
              const uint32_t* initial, uint32_t* out) {
    uint8_t bytes[kMaxCfiExpression];
    if (rule.expressionLength == 0 || rule.expressionLength > kMaxCfiExpression ||
        memory.Read(rule.expression, bytes, rule.expressionLength) != rule.expressionLength)
        return false;
    uint32_t stack[kMaxExpressionStack];
    uint32_t depth = 0;
    if (initial != nullptr) stack[depth++] = *initial;
    uint32_t at = 0;
    const uint32_t end = rule.expressionLength;
    auto byte = [&](uint32_t* b) {
        if (at >= end) return false;
        *b = bytes[at++];
        return true;
    };
    auto uleb = [&](uint32_t* v) {
        *v = 0;
        for (uint32_t shift = 0; shift < 35; shift += 7) {
            uint32_t b = 0;
            if (!byte(&b)) return false;
            *v |= (b & 0x7F) << shift;
            if ((b & 0x80) == 0) return true;
        }
        return false;
    };
    auto sleb = [&](int32_t* v) {
        uint32_t value = 0;
        for (uint32_t shift = 0; shift < 35; shift += 7) {
            uint32_t b = 0;
            if (!byte(&b)) return false;
            value |= (b & 0x7F) << shift;
            if ((b & 0x80) == 0) {
                if (shift + 7 < 32 && (b & 0x40) != 0) value |= ~0u << (shift + 7);
                *v = static_cast<int32_t>(value);
                return true;
            }
        }
        return false;
    };
    auto fixed = [&](uint32_t size, uint32_t* v) {
        *v = 0;
        for (uint32_t i = 0; i < size; ++i) {
            uint32_t b = 0;
            if (!byte(&b)) return false;
            *v |= b << (8 * i);
        }
        return true;
    };
    auto push = [&](uint32_t v) {
        if (depth == kMaxExpressionStack) return false;
        stack[depth++] = v;
        return true;
    };
    auto reg = [&](uint32_t r, int32_t offset) {
        return r < kCfiRegisterCount && regs.Has(r) && push(regs.value[r] + static_cast<uint32_t>(offset));
    };
    // Every operation consumes at least one byte of the expression.
    while (at < end) {
        const uint32_t op = bytes[at++];
        uint32_t u = 0;
        int32_t s = 0;
        bool ok = true;
        if (op >= 0x30 && op <= 0x4F) {
            ok = push(op - 0x30);  // lit0..lit31
        } else if (op >= 0x70 && op <= 0x8F) {
            ok = sleb(&s) && reg(op - 0x70, s);  // breg0..breg31
        } else if (op >= 0x50 && op <= 0x6F) {
            ok = reg(op - 0x50, 0);  // reg0..reg31: the register's value itself
        } else {
            switch (op) {
                case 0x06:  // deref
                    ok = depth >= 1 && memory.Read(stack[depth - 1], &stack[depth - 1], 4) == 4;
                    break;
                case 0x08:
                    ok = fixed(1, &u) && push(u);
                    break;
                case 0x09:
                    ok = fixed(1, &u) && push(static_cast<uint32_t>(static_cast<int8_t>(u)));
                    break;
                case 0x0A:
                    ok = fixed(2, &u) && push(u);
                    break;
                case 0x0B:
                    ok = fixed(2, &u) && push(static_cast<uint32_t>(static_cast<int16_t>(u)));
                    break;
                case 0x0C:
                case 0x0D:
                    ok = fixed(4, &u) && push(u);
                    break;
                case 0x10:
                    ok = uleb(&u) && push(u);
                    break;
                case 0x11:
                    ok = sleb(&s) && push(static_cast<uint32_t>(s));
                    break;
                case 0x12:
                    ok = depth >= 1 && push(stack[depth - 1]);
                    break;  // dup
                case 0x13:
                    ok = depth >= 1 && (--depth, true);
                    break;  // drop
                case 0x14:
                    ok = depth >= 2 && push(stack[depth - 2]);
                    break;  // over
                case 0x16:  // swap
                    if ((ok = depth >= 2)) {
                        const uint32_t t = stack[depth - 1];
                        stack[depth - 1] = stack[depth - 2];
                        stack[depth - 2] = t;
                    }
                    break;
                case 0x23:
                    ok = uleb(&u) && depth >= 1 && (stack[depth - 1] += u, true);
                    break;  // plus_uconst
                case 0x1F:
                    ok = depth >= 1 && (stack[depth - 1] = 0u - stack[depth - 1], true);
                    break;
                case 0x20:
                    ok = depth >= 1 && (stack[depth - 1] = ~stack[depth - 1], true);
                    break;
                case 0x92:
                    ok = uleb(&u) && sleb(&s) && reg(u, s);
                    break;  // bregx
                case 0x96:
                    break;  // nop
                case 0x1A:
                case 0x1C:
                case 0x1E:
                case 0x21:
                case 0x22:
                case 0x24:
                case 0x25:
                case 0x27:
                case 0x29:
                case 0x2A:
                case 0x2B:
                case 0x2C:
                case 0x2D:
                case 0x2E: {
                    if (depth < 2) return false;
                    const uint32_t b = stack[--depth];
                    uint32_t& a = stack[depth - 1];
                    const int32_t sa = static_cast<int32_t>(a), sb = static_cast<int32_t>(b);
                    switch (op) {
                        case 0x1A:
                            a &= b;
                            break;
                        case 0x1C:
                            a -= b;
                            break;
                        case 0x1E:
                            a *= b;
                            break;
                        case 0x21:
                            a |= b;
                            break;
                        case 0x22:
                            a += b;
                            break;
                        case 0x24:
                            a = b < 32 ? a << b : 0;
                            break;
                        case 0x25:
                            a = b < 32 ? a >> b : 0;
                            break;
                        case 0x27:
                            a ^= b;
                            break;
                        case 0x29:
                            a = a == b;
                            break;
                        case 0x2A:
                            a = sa >= sb;
                            break;
                        case 0x2B:
                            a = sa > sb;
                            break;
                        case 0x2C:
                            a = sa <= sb;
                            break;
                        case 0x2D:
                            a = sa < sb;
                            break;
                        case 0x2E:
                            a = a != b;
                            break;
                        default:
                            break;
                    }
                    break;
                }
                default:
                    return false;
            }
        }
        if (!ok) return false;
    }
    if (depth == 0) return false;
    *out = stack[depth - 1];
    return true;
}

}  // namespace

bool ApplyCallFrameRow(const ProcessMemory& memory, const CfiRow& row, const CfiRegisters& callee,
                       CfiRegisters* caller) {
    uint32_t cfa = 0;
    if (row.cfa.kind == CfiRuleKind::Register) {
        if (!callee.Has(row.cfa.reg)) return false;
        cfa = callee.value[row.cfa.reg] + static_cast<uint32_t>(row.cfa.offset);
    } else if (!Evaluate(memory, row.cfa, callee, nullptr, &cfa)) {
        return false;
    }
    CfiRegisters next = callee;
    for (uint32_t r = 0; r < kCfiRegisterCount; ++r) {
        if (r == kCfiEsp) continue;
        const CfiRule& rule = row.registers[r];
        uint32_t value = 0;
        switch (rule.kind) {
            case CfiRuleKind::Same:
                continue;
            case CfiRuleKind::Undefined:
                next.known &= ~(1u << r);
                continue;
            case CfiRuleKind::Offset:
                if (!ReadAt(memory, cfa + static_cast<uint32_t>(rule.offset), &value)) return false;
                break;
            case CfiRuleKind::ValOffset:
                value = cfa + static_cast<uint32_t>(rule.offset);
                break;
            case CfiRuleKind::Register:
                if (!callee.Has(rule.reg)) return false;
                value = callee.value[rule.reg];
                break;
            case CfiRuleKind::Expression:
                if (!Evaluate(memory, rule, callee, &cfa, &value) || !ReadAt(memory, value, &value))
                    return false;
                break;
            case CfiRuleKind::ValExpression:
                if (!Evaluate(memory, rule, callee, &cfa, &value)) return false;
                break;
        }
        next.Set(r, value);
    }
    // The return address has to be known: a rule that leaves it as it was means no caller.
    if (row.registers[kCfiEip].kind == CfiRuleKind::Same || !next.Has(kCfiEip)) return false;
    next.Set(kCfiEsp, cfa);
    *caller = next;
    return true;
}

bool UnwindByCallFrameInfo(const ProcessMemory& memory, const CfiSection& section, const StackBounds& stack,
                           const CfiRegisters& callee, bool isReturn, CfiRegisters* caller) {
    if (!callee.Has(kCfiEip) || !callee.Has(kCfiEsp)) return false;
    const uint32_t pc = isReturn ? callee.value[kCfiEip] - 1 : callee.value[kCfiEip];
    CfiRow row;
    CfiRegisters next;
    if (!FindCallFrameRow(memory, section, pc, &row) || !ApplyCallFrameRow(memory, row, callee, &next))
        return false;
    const uint32_t cfa = next.value[kCfiEsp];
    // The return address lies at or above the callee's esp and below the CFA.
    if (cfa <= callee.value[kCfiEsp] || cfa - callee.value[kCfiEsp] < 4) return false;
    if (stack.base != 0 && (cfa > stack.base || cfa - 4 < stack.limit)) return false;
    if (next.value[kCfiEip] == 0) return false;
    *caller = next;
    return true;
}

namespace {

constexpr uint32_t kScnInitializedData = 0x00000040;
constexpr uint32_t kScnMemDiscardable = 0x02000000;
constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr uint32_t kScnMemWrite = 0x80000000;
constexpr uint32_t kMaxSections = 96;  // the loader's own limit

bool StartsWithCie(const ProcessMemory& memory, const CfiSection& section) {
    SectionReader reader(memory, section);
    Cie cie;
    return ParseCie(reader, section.address, &cie);
}

}  // namespace

bool FindCallFrameSection(const ProcessMemory& memory, uint32_t base, CfiSection* section) {
    uint16_t mz = 0;
    uint32_t newHeader = 0;
    if (!ReadAt(memory, base, &mz) || mz != kImageDosSignature ||
        !ReadAt(memory, base + kDosNewHeaderOffset, &newHeader) || newHeader > 0x10000000u)
        return false;
    uint32_t signature = 0;
    PeFileHeader file;
    const uint32_t nt = base + newHeader;
    if (!ReadAt(memory, nt, &signature) || signature != kImageNtSignature || !ReadAt(memory, nt + 4, &file))
        return false;
    const uint32_t table = nt + 4 + static_cast<uint32_t>(sizeof(file)) + file.SizeOfOptionalHeader;
    const uint32_t count = file.NumberOfSections < kMaxSections ? file.NumberOfSections : kMaxSections;
    for (uint32_t i = 0; i < count; ++i) {
        PeSectionHeader header;
        if (memory.Read(table + i * static_cast<uint32_t>(sizeof(header)), &header, sizeof(header)) !=
            sizeof(header))
            return false;
        const bool cut = std::memcmp(header.Name, ".eh_fram", 8) == 0;
        const bool longName = header.Name[0] == '/';
        const uint32_t flags = header.Characteristics;
        if (!cut && !(longName && (flags & kScnInitializedData) != 0 &&
                      (flags & (kScnMemDiscardable | kScnMemExecute | kScnMemWrite)) == 0))
            continue;
        const CfiSection found{base + header.VirtualAddress, header.VirtualSize};
        if (header.VirtualSize < 8 || !StartsWithCie(memory, found)) continue;
        *section = found;
        return true;
    }
    return false;
}

}  // namespace zkexhand
