#include "triage/Demangle.h"

#include <cxxabi.h>

#include <cstdlib>

namespace zkexhand {

std::string DemangleTypeOnDesk(const std::string& name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string result = status == 0 && text != nullptr ? std::string(text) : name;
    std::free(text);
    return result;
}

// A type's mangled name is a symbol's without the "_Z": the one demangler serves both.
std::string DemangledName(const std::string& name) {
    return name.compare(0, 2, "_Z") == 0 ? DemangleTypeOnDesk(name) : name;
}

std::string DemangleCauseLine(const std::string& line) {
    static const std::string kThrow = "C++ exception: ";
    if (line.compare(0, kThrow.size(), kThrow) != 0) return line;
    return kThrow + DemangleTypeOnDesk(line.substr(kThrow.size()));
}

}  // namespace zkexhand
