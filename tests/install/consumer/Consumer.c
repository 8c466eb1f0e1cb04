/* Installs and removes the handler through the import library, and tells it what the
 * application knows; the exit code says which step failed. Built as C and as C++. */
#include "ZKExHand.h"

#ifdef __cplusplus
#define CONSUMER_RESULT 44
#else
#define CONSUMER_RESULT 42
#endif

int main(void) {
    ZKExceptionHandle handle;
    if (SetCrashAnnotation("built as", CONSUMER_RESULT == 42 ? "C" : "C++") != ZKEXHAND_KEPT) return 2;
    if (AddCrashBreadcrumb("before install") != ZKEXHAND_KEPT) return 3;
    if (AttachCrashFile("Consumer.log", 1024) != ZKEXHAND_KEPT) return 4;
    if (AttachCrashFile("Consumer.log", 0) != ZKEXHAND_KEPT) return 5;
    if (SetCrashAnnotation(0, "no key") != ZKEXHAND_REFUSED) return 6;
    if (WatchForHangs(0) != ZKEXHAND_NOT_FOUND) return 7;
    if (WatchForHangs(60) != ZKEXHAND_KEPT) return 8;
    HangHeartbeat();
    handle = NewExceptionHandler(0, "Consumer");
    if (handle == 0) return 1;
    DeleteExceptionHandler(handle);
    DeleteExceptionHandler(0);
    if (WatchForHangs(0) != ZKEXHAND_KEPT) return 9;
    return CONSUMER_RESULT;
}
