#include <windows.h>

// Loading or unloading never installs or removes the handler: the entry point only says yes.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
