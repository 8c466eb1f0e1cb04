#include "report/Cause.h"

void WriteCause(LineWriter& writer, bool abortCalled, const char* thrownType) {
    const bool thrown = thrownType != nullptr && thrownType[0] != '\0';
    if (!abortCalled && !thrown) return;
    writer.Write("\r\nCause:\r\n");
    if (abortCalled)
        writer.Write("    abort() was called\r\n");
    else
        writer.Print("    C++ exception: %s\r\n", thrownType);
}
