#include "base/FileSinkWin.h"

void FileSink::Write(const char* text, size_t length) {
    DWORD written = 0;
    WriteFile(file_, text, static_cast<DWORD>(length), &written, nullptr);
}
