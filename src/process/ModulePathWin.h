#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "process/LoaderModuleList.h"

namespace zkexhand {

// The full file name of the module loaded at base, as the loader knows it, in UTF-16, found
// without the loader's lock and without the process heap: from the loader's module list read
// through the guarded read, else from the name of the file mapped at base (accepted only in
// the DOS form "X:\..."). *length in units; false when neither gives one.
bool FindModuleWidePath(uintptr_t base, WCHAR (&path)[kWidePathCapacity], size_t* length);

}  // namespace zkexhand
