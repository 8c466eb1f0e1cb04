/*
 * Write and Put share one WriteFile path; only Put reports the outcome.
 */
#include "base/FileSinkWin.h"

#include "base/FaultInjection.h"

namespace zkexhand {

void FileSink::Write(const char* text, size_t length) {
    Put(text, length);
}

bool FileSink::Put(const char* text, size_t length) {
    ZKE_INJECTION_POINT("write");
    DWORD written = 0;
    // Success alone does not prove that every byte was taken.
    return WriteFile(file_, text, static_cast<DWORD>(length), &written, nullptr) && written == length;
}

}  // namespace zkexhand
