#pragma once

#include <cstdint>

namespace zkexhand {

// The short name of an exception code from the fixed table (the platform's EXCEPTION_
// constant without its prefix), or null for a code the table does not hold.
const char* FixedExceptionName(uint32_t code);

// The name the summary line prints: the table's text, or else the system's message text
// for the code (possibly empty, possibly several lines). Never null.
const char* ExceptionName(uint32_t code);

}  // namespace zkexhand
