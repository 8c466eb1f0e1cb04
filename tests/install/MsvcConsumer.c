/* Linked by lld-link against the MSVC-style import library, with no C run-time at all:
 * the entry point's result is the process's exit code. */
#include "ZKExHand.h"

int __cdecl start(void) {
    ZKExceptionHandle handle;
    /* The caller removes the arguments: a wrong convention on either side breaks the stack. */
    if (SetCrashAnnotation("linker", "lld-link") != ZKEXHAND_KEPT) return 2;
    if (AddCrashBreadcrumb("before install") != ZKEXHAND_KEPT) return 3;
    if (WatchForHangs(0) != ZKEXHAND_NOT_FOUND) return 4;
    HangHeartbeat();
    handle = NewExceptionHandler(7, "MsvcConsumer");
    if (handle == 0) return 1;
    DeleteExceptionHandler(handle);
    return 43;
}
