#pragma once

#include <string>

namespace zkexhand {

// An Itanium C++ symbol name ("_Z...") demangled; any other name as it is.
std::string DemangledName(const std::string& name);

// The readable form of a C++ type name as GCC's runtime writes it (the Itanium mangling,
// "St12out_of_range"), through the C++ runtime's own demangler; any other name (one the
// report already demangled, a Microsoft one) comes back unchanged.
std::string DemangleTypeOnDesk(const std::string& name);

// A cause line "C++ exception: <type>" with its type demangled; any other line unchanged.
std::string DemangleCauseLine(const std::string& line);

}  // namespace zkexhand
