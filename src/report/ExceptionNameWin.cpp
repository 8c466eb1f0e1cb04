#include <windows.h>

#include "base/LockOwnerWin.h"
#include "report/ExceptionName.h"

namespace zkexhand {

namespace {
// Receives the system's text for codes outside the table; each such look-up overwrites it.
char ExceptionNameBuffer[512];
}  // namespace

const char* ExceptionName(uint32_t code) {
    if (const char* name = FixedExceptionName(code)) return name;
    // The module handle waits for the loader lock: with another thread holding it, no name.
    if (OtherOwner(LoaderLockOwner()) != 0) {
        ExceptionNameBuffer[0] = '\0';
        return ExceptionNameBuffer;
    }
    // NTDLL's message table; Wine's NTDLL has none, so there the text stays as it was.
    FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, GetModuleHandleA("NTDLL.DLL"),
                   code, 0, ExceptionNameBuffer, sizeof(ExceptionNameBuffer), nullptr);
    ExceptionNameBuffer[sizeof(ExceptionNameBuffer) - 1] = '\0';
    return ExceptionNameBuffer;
}

}  // namespace zkexhand
