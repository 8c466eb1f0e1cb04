#pragma once

#include <windows.h>

#include "base/LineWriter.h"

// The call stack by the chain of saved frame pointers, from the context's Eip and Ebp, with
// the version data of the modules met; for when IMAGEHLP cannot be had.
// firstIsReturn: the context's Eip is a return address, not a fault's exact address.
void WriteCallStackByFrames(LineWriter& writer, const CONTEXT& context, bool firstIsReturn);
