#pragma once

#include <windows.h>

namespace zkexhand {

// The one road into a report, for the filter and for the C runtime's abort signal: the first
// entry of the process stops every other thread, writes the report on the reserve stack and ends
// the process; a later entry on the reporting thread ends the process at once, one on another
// thread waits for the report first. abortCalled: the context stands for a call of abort at its Eip.
[[noreturn]] void EnterCrash(EXCEPTION_POINTERS* pointers, bool abortCalled);

// For the watchdog, once the reporting thread has ended (threadEnded) or run out of time and
// been stopped: ends the report where it stands with the line that says why, when any of it
// was written. Only once; nothing when the report is not open.
void CloseCutReport(bool threadEnded);

// For removal: holds the crash entry's gate while the handler's state is taken down, so that no
// report starts on half of it. False when a report is under way: on this thread (removal from
// inside the report), at once; on another, after waiting for it, bounded (it ends the process).
// The state must then be left as it is.
bool HoldGateForRemoval();
void ReleaseGateAfterRemoval();

}  // namespace zkexhand
