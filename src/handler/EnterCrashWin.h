#pragma once

#include <windows.h>

namespace zkexhand {

// The one road into a report, for the filter and for the C runtime's abort signal: the first
// entry of the process writes the report on the reserve stack and ends the process; a later
// entry on the reporting thread ends the process at once, one on another thread waits for the
// report first. abortCalled: the context stands for a call of abort at its Eip.
[[noreturn]] void EnterCrash(EXCEPTION_POINTERS* pointers, bool abortCalled);

}  // namespace zkexhand
