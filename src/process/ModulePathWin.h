#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "image/MappedFileWin.h"
#include "process/LoaderModuleList.h"

namespace zkexhand {

// The full file name of the module loaded at base, in UTF-16, found without the loader's lock
// and without the process heap. The loader's list gives it, read through the guarded read,
// when the file it names is the loaded image (its TimeDateStamp and SizeOfImage are those of
// the header in memory, or of the loader's record when that header is gone): a crash can have
// overwritten the loader's copy on the heap. Otherwise the name the system gives the file
// mapped at base, in its DOS form. *length in units; false when neither gives one.
bool FindModuleWidePath(uintptr_t base, WCHAR (&path)[kWidePathCapacity], size_t* length);

// Maps the file the module at base was loaded from into file: the executable's through the
// handle kept since installation, any other by the path FindModuleWidePath gives. False, with
// nothing held, unless the file is the loaded image as above.
bool MapModuleFile(uintptr_t base, MappedFile& file);

// At installation, while the process is sound: learns the device name of every drive letter
// and opens the executable's file, kept for the life of the handler.
void LearnModulePaths();
// At removal: closes the executable's file again.
void ForgetModulePaths();

}  // namespace zkexhand
