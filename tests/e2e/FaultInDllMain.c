/* A DLL whose entry point writes through a null pointer when it is loaded. */
#include <windows.h>

static volatile int* volatile g_null = 0;

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) *g_null = 1;
    return TRUE;
}
