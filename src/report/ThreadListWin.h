#pragma once

#include <cstdint>

#include "base/LineWriter.h"

// The "Threads" section: every other thread of the process, suspended for the report and never
// resumed (the process ends), in thread-id order, with its registers and the return addresses
// on its stack. The calling thread and ownThread (the reporter's own, 0 for none) are left
// out. withSymbols: IMAGEHLP's symbol handling is live.
void WriteThreadsSection(LineWriter& writer, uint32_t ownThread, bool withSymbols);
