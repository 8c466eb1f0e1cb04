#pragma once

#include <cstdint>

#include "process/ProcessMemory.h"
#include "process/StackBounds.h"

namespace zkexhand {

// The unwind tables that GCC and Clang leave in every module they build (.eh_frame, loaded
// with the image and kept by strip): for each function, how to find its caller's registers at
// any instruction. Read through ProcessMemory only, every length and offset checked against
// the section, every loop bounded by the bytes it consumes.

// i386 register numbers as the tables give them.
enum CfiRegister : uint8_t {
    kCfiEax,
    kCfiEcx,
    kCfiEdx,
    kCfiEbx,
    kCfiEsp,
    kCfiEbp,
    kCfiEsi,
    kCfiEdi,
    kCfiEip,  // the return address column
    kCfiRegisterCount
};

// An .eh_frame section as loaded: its address in the process and its size.
struct CfiSection {
    uint32_t address;
    uint32_t size;
};

enum class CfiRuleKind : uint8_t {
    Same,           // the register keeps its value (also the rule of a register never named)
    Undefined,      // its value is lost
    Offset,         // saved at CFA + offset
    ValOffset,      // its value is CFA + offset
    Register,       // its value is in register reg (for the CFA: reg + offset)
    Expression,     // saved at the address the expression gives
    ValExpression,  // its value is what the expression gives (for the CFA: a def_cfa_expression)
};

// Expressions stay in the section; the rule keeps where they are.
struct CfiRule {
    CfiRuleKind kind;
    uint8_t reg;
    int32_t offset;
    uint32_t expression;  // address of the expression's bytes
    uint32_t expressionLength;
};

// The rules in force at one code address.
struct CfiRow {
    uint32_t functionStart;  // the FDE's first code address
    CfiRule cfa;             // Register or ValExpression
    CfiRule registers[kCfiRegisterCount];
};

// Longest expression evaluated; GCC's for i386 take a few bytes.
constexpr uint32_t kMaxCfiExpression = 64;

// The row of the FDE covering pc, its CIE's instructions and its own run up to pc. False when
// no FDE covers pc or anything on the way is malformed or of a form not handled.
bool FindCallFrameRow(const ProcessMemory& memory, const CfiSection& section, uint32_t pc, CfiRow* row);

// A frame's registers; a bit of known for each register whose value is known.
struct CfiRegisters {
    uint32_t value[kCfiRegisterCount];
    uint32_t known;
    bool Has(uint32_t reg) const { return (known >> reg & 1u) != 0; }
    void Set(uint32_t reg, uint32_t v) {
        value[reg] = v;
        known |= 1u << reg;
    }
};

// The caller's registers by the row: esp becomes the CFA, eip the return address. False when a
// rule needs a register not known, an expression cannot be evaluated, or a saved value cannot
// be read.
bool ApplyCallFrameRow(const ProcessMemory& memory, const CfiRow& row, const CfiRegisters& callee,
                       CfiRegisters* caller);

// One step of the walk by the tables: the caller of the frame in callee (pc = eip, or eip - 1
// when eip is a return address, which lies after the call and may belong to the next
// function). Refuses, so that the walk can take another way for the frame, when no row covers
// pc or the result leaves the stack: the CFA must lie above the callee's esp and, when the
// stack's bounds are known, within them, and the return address must not be 0.
bool UnwindByCallFrameInfo(const ProcessMemory& memory, const CfiSection& section, const StackBounds& stack,
                           const CfiRegisters& callee, bool isReturn, CfiRegisters* caller);

// The .eh_frame of the image loaded at base, from its section table in memory: a section named
// ".eh_fram" (the name cut to 8 characters, as a stripped image has it) or, in an image that
// keeps long names in its file's string table ("/4"), the first loaded read-only data section
// so named whose first entry is a CIE. False when the image has none.
bool FindCallFrameSection(const ProcessMemory& memory, uint32_t base, CfiSection* section);

}  // namespace zkexhand
