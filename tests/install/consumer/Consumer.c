/* Installs and removes the handler through the import library; the exit code says which step failed. */
#include "ZKExHand.h"

int main(void) {
    ZKExceptionHandle handle = NewExceptionHandler(0, "Consumer");
    if (handle == 0) return 1;
    DeleteExceptionHandler(handle);
    DeleteExceptionHandler(0);
    return 42;
}
