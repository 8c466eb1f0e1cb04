#pragma once

#include <cstddef>
#include <cstdint>

#include "report/ProcessMemory.h"

// What an exception raised by the Microsoft C++ runtime's throw carries about its object.
constexpr uint32_t kCxxExceptionCode = 0xE06D7363;  // "msc" | 0xE0000000
constexpr uint32_t kCxxThrowMagic = 0x19930520;
constexpr size_t kTypeNameCapacity = 512;  // the terminator included

// The decorated name of the thrown object's type (".?AVorder_error@@" without its leading
// '.'), read from the throw information the exception's three parameters point to: the
// first catchable type's type descriptor. False, with nothing to say, when the parameters are
// not those of a C++ throw, any structure on the way cannot be read, or the name is not
// terminated within 512 bytes.
bool FindThrownTypeName(const ProcessMemory& memory, uint32_t code, uint32_t parameterCount,
                        const uint32_t* parameters, char (&name)[kTypeNameCapacity]);
