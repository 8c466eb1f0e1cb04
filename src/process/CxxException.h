#pragma once

#include <cstddef>
#include <cstdint>

#include "process/CodeMap.h"
#include "process/ProcessMemory.h"
#include "process/ReturnAddress.h"
#include "process/StackBounds.h"

namespace zkexhand {

// What an exception raised by the Microsoft C++ runtime's throw carries about its object.
constexpr uint32_t kCxxExceptionCode = 0xE06D7363;  // "msc" | 0xE0000000
constexpr uint32_t kCxxThrowMagic = 0x19930520;
// A type's name is read up to this many bytes, the terminator included: far more than a line
// shows, so that a long name is still whole when it is made readable, and cut only after.
constexpr size_t kTypeNameCapacity = 4096;

// The decorated name of the thrown object's type (".?AVorder_error@@" without its leading
// '.'), read from the throw information the exception's three parameters point to: the
// first catchable type's type descriptor. *cut: the name has no terminator where it could be
// read (within kTypeNameCapacity bytes, or before a byte that cannot be read), so name holds
// what could. False, with nothing to say, when the parameters are not those of a C++ throw,
// any structure on the way cannot be read, or no character of the name can.
bool FindThrownTypeName(const ProcessMemory& memory, uint32_t code, uint32_t parameterCount,
                        const uint32_t* parameters, char (&name)[kTypeNameCapacity], bool* cut);

// Whether name is made only of what a type's name can hold, mangled (either runtime's scheme)
// or in its readable form: letters, digits and "_$@?.:<>,*&()[]{}~-+'`=# " ('#' for GCC's
// numbered lambdas), with at least one letter, digit or '_'. Garbage throw information gives
// bytes no name holds.
bool IsTypeNameText(const char* name);

// What the cause says of a thrown type whose name fails IsTypeNameText.
constexpr char kUnreadableTypeName[] = "(type name not readable)";

// How far above the stack pointer of a report the exception and its throw are looked for:
// the terminate handler's, the unwinder's and the throw's frames lie in between.
constexpr uint32_t kThrowSearchBytes = 0x10000;

// A C++ exception found in the memory of the process, and what its object offers to say.
struct ThrownObject {
    uint32_t object = 0;       // the thrown object
    uint32_t typeInfo = 0;     // GCC: its std::type_info; Microsoft: its throw information
    uint32_t whatThis = 0;     // its std::exception part, when it has one
    uint32_t whatVtable = 0;   // that part's virtual function table
    uint32_t what = 0;         // what() as the table holds it, checked to lie in loaded code; 0: none
    uint32_t throwReturn = 0;  // return address of the call to the throw function; 0: not found
};

// The exception class GCC's C++ runtime marks its exception headers with, "GNUCC++\0" read
// as a big-endian number.
constexpr uint64_t kGccExceptionClass = 0x474E5543432B2B00ull;

// The layout of libstdc++'s exception header on i686 (GCC 12, DWARF-2 unwinding), around the
// _Unwind_Exception that the throw passes to the unwinder: the header's reference count lies
// 64 bytes below it, its std::type_info pointer 48 bytes below, the thrown object 32 bytes
// above (the unwinder's structure is aligned to 16). A header whose exception has been freed
// has a count of 0 or the allocator's own words there.
constexpr uint32_t kGccReferenceCountBelowUnwind = 64;
constexpr uint32_t kGccTypeInfoBelowUnwind = 48;
constexpr uint32_t kGccObjectAboveUnwind = 32;
constexpr uint32_t kGccMaxReferenceCount = 0x10000;

// The exception being thrown by GCC's C++ runtime when a report is made from abort: the first
// word in [esp, esp + kThrowSearchBytes) that points to an _Unwind_Exception of class
// kGccExceptionClass with a live reference count (the throw and the unwinder pass that
// pointer down the calls to std::terminate; stale ones of exceptions long freed are passed by). Its type's
// mangled name (without the '*' that marks a type local to one file) goes to name. For a class derived from
// std::exception (seen through the type_info objects' own class hierarchy, bounded), whatThis, whatVtable and
// what (the third slot: the two destructors come first); what stays 0 unless it lies in code. throwReturn:
// the first return address from esp up whose call got the object and the type_info as its first two
// arguments, the shape of a call to __cxa_throw. *cut as FindThrownTypeName gives it. False when no header is
// found or no character of its type's name can be read.
bool FindGccException(const ProcessMemory& memory, const CodeMap& code, uint32_t esp,
                      const StackBounds& stack, ThrownObject* found, char (&name)[kTypeNameCapacity],
                      bool* cut);

// For a Microsoft C++ exception (the three parameters as FindThrownTypeName takes them): its
// object, and when a catchable type is std::exception (".?AVexception@std@@", at a plain
// displacement), whatThis, whatVtable and what (the second slot, after the deleting
// destructor), what only when it lies in code; throwReturn: the first return address from
// esp up whose call got the object and the throw information as its two arguments, the shape
// of a call to _CxxThrowException. False when the parameters are not those of a C++ throw.
bool FindMsvcException(const ProcessMemory& memory, const CodeMap& code, uint32_t esp,
                       const StackBounds& stack, const uint32_t* parameters, ThrownObject* found);

}  // namespace zkexhand
