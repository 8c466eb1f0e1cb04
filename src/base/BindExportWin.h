#pragma once

#include <windows.h>

namespace zkexhand {

// An entry point of a module loaded at run time, typed once where its signature is written.
// Null when the module does not export the name.
template <typename Fn>
Fn* BindExport(HMODULE module, const char* name) {
    // Through void (*)(): the one function-pointer cast that no warning calls incompatible.
    return reinterpret_cast<Fn*>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace zkexhand
