#pragma once

#include <windows.h>

#include "base/LineWriter.h"
#include "process/StackBounds.h"
#include "report/ModuleNameList.h"

namespace zkexhand {

// The call stack by the chain of saved frame pointers, from the context's Eip and Ebp, adding
// the modules met to modules; for when IMAGEHLP cannot be had or its walk was cut short.
// stack: the crashed thread's stack. firstIsReturn: the context's Eip is a return address,
// not a fault's exact address.
void WriteCallStackByFrames(LineWriter& writer, const CONTEXT& context, const StackBounds& stack,
                            ModuleNameList& modules, bool firstIsReturn);

// The "File Version Data" section for the modules met on the call stack. Each module's block
// is a section of its own: an exception in one cuts that block only.
void WriteFileVersionData(LineWriter& writer, const ModuleNameList& modules);

// The same section from the modules' resources in memory, for when the address space has no
// room to map their files.
void WriteFileVersionDataFromImages(LineWriter& writer, const ModuleNameList& modules);

// The call stack as IMAGEHLP's StackWalk finds it, with a "Nearest symbol" line per frame
// where IMAGEHLP knows one, adding the modules met to modules. StackWalk updates context as
// it goes: pass a copy when the context is still needed. stack: the crashed thread's stack.
// firstIsReturn: the context's Eip is a return address, not a fault's exact address.
void WriteCallStackByStackWalk(LineWriter& writer, CONTEXT* context, const StackBounds& stack,
                               ModuleNameList& modules, bool firstIsReturn);

}  // namespace zkexhand
