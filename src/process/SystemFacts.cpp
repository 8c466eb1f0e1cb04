/*
 * Stores a command line in the facts as bounded, terminated text.
 */
#include "process/SystemFacts.h"

namespace zkexhand {

void SetCommandLine(SystemFacts& facts, const char* text, size_t length) {
    const size_t kept = length < kCommandLineShown ? length : kCommandLineShown;
    for (size_t i = 0; i < kept; ++i) {
        // Unsigned, since as negative chars bytes from 0x80 up would compare below 0x20 and become
        // '?'.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        facts.commandLine[i] = c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
    facts.commandLine[kept] = '\0';
}

}  // namespace zkexhand
