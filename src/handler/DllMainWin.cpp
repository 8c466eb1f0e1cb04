#include <windows.h>

#include "handler/HandlerState.h"
#include "handler/SessionFileWin.h"

// Loading or unloading never installs or removes the handler. An orderly exit of the process
// (a return from main, exit, ExitProcess: reserved is then not null) ends the session; one
// with a report under way on another thread, which the exit cut short, crashed.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr)
        zkexhand::MarkSession(zkexhand::ReportingThread != 0 ? zkexhand::SessionMark::kCrashed
                                                             : zkexhand::SessionMark::kEnded);
    return TRUE;
}
