/* Linked by lld-link against the MSVC-style import library, with no C run-time at all:
 * the entry point's result is the process's exit code. */
#include "ZKExHand.h"

int __cdecl start(void) {
    ZKExceptionHandle handle = NewExceptionHandler(7, "MsvcConsumer");
    if (handle == 0) return 1;
    DeleteExceptionHandler(handle);
    return 43;
}
