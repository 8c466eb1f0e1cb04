/*
 * Turns a 32-bit exception code into a fixed name through a linear scan of a constant table. The
 * lookup allocates nothing and changes no state, and the returned pointer is to a string literal,
 * so callers never free it.
 */
#include <cstddef>

#include "report/ExceptionName.h"

namespace zkexhand {

namespace {
struct ExceptionNameEntry {
    // Compared as a whole, severity bits included: 0xC0000005 matches, 0x00000005 does not.
    uint32_t code;
    const char* name;
};

// code        name
constexpr ExceptionNameEntry kExceptionNames[] = {
    {0x80000001, "GUARD_PAGE"},
    {0x80000002, "DATATYPE_MISALIGNMENT"},
    {0x80000003, "BREAKPOINT"},
    {0x80000004, "SINGLE_STEP"},
    {0xC0000005, "ACCESS_VIOLATION"},
    {0xC0000006, "IN_PAGE_ERROR"},
    {0xC0000008, "INVALID_HANDLE"},
    {0xC000001D, "ILLEGAL_INSTRUCTION"},
    {0xC0000025, "NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "INVALID_DISPOSITION"},
    {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "FLT_DENORMAL_OPERAND"},
    {0xC000008E, "FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "FLT_INEXACT_RESULT"},
    {0xC0000090, "FLT_INVALID_OPERATION"},
    {0xC0000091, "FLT_OVERFLOW"},
    {0xC0000092, "FLT_STACK_CHECK"},
    {0xC0000093, "FLT_UNDERFLOW"},
    {0xC0000094, "INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "INT_OVERFLOW"},
    {0xC0000096, "PRIV_INSTRUCTION"},
    {0xC00000FD, "STACK_OVERFLOW"},
};
// Adding or dropping a row stops the build until this count is changed with it.
static_assert(sizeof(kExceptionNames) / sizeof(kExceptionNames[0]) == 22, "the fixed table has 22 names");
}  // namespace

const char* FixedExceptionName(uint32_t code) {
    for (const ExceptionNameEntry& entry : kExceptionNames) {
        if (entry.code == code) return entry.name;
    }
    // A code outside the table gives null, which the caller must handle before printing the name.
    return nullptr;
}

}  // namespace zkexhand
