#include "report/Cause.h"

void WriteCause(LineWriter& writer, bool abortCalled, const char* thrownType) {
    const bool thrown = thrownType != nullptr && thrownType[0] != '\0';
    if (!abortCalled && !thrown) return;
    WriteCauseHeading(writer);
    if (abortCalled)
        writer.Write("    abort() was called\r\n");
    else
        writer.Print("    C++ exception: %s\r\n", thrownType);
}

void WriteCauseHeading(LineWriter& writer) {
    writer.Write("\r\nCause:\r\n");
}
