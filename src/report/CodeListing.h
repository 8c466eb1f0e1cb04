#pragma once

#include <cstdint>

#include "base/LineWriter.h"

namespace zkexhand {

// Writes, in one write, the disassembly of the code around address, found by decoding
// forwards from the farthest start within the 64 bytes before it that lands exactly on it;
// every window ends 64 bytes past the address. The instruction at the address is marked
// "------>", every other one has seven blanks in its place. When no start reaches it (its
// bytes cannot be read), the listing is the one marked failure line for the address.
void WriteCodeListing(LineWriter& writer, uintptr_t address);

}  // namespace zkexhand
