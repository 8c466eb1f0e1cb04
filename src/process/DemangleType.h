#pragma once

#include <cstddef>

namespace zkexhand {

// The readable form of a type name as GCC's type_info holds it (the Itanium C++ mangling of a
// type, "St12out_of_range"), for the common cases only: builtin types, class names, names in
// namespaces and classes, pointers and const. Gives what the C++ runtime's own demangler gives
// for those ("std::out_of_range"). False, with out left empty, for anything else (templates,
// substitutions, function types) or when the result does not fit in capacity bytes with its
// terminator; the caller then keeps the mangled name. Works in a fixed buffer with a bounded
// depth, so it can run at crash time.
bool DemangleTypeName(const char* mangled, char* out, size_t capacity);

}  // namespace zkexhand
