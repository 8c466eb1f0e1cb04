#pragma once

#include <cstdint>

#include "base/LineWriter.h"
#include "process/ThreadFactsWin.h"

namespace zkexhand {

// The "Threads" section: every other thread of the process, in thread-id order, with its
// registers and the return addresses on its stack. withSymbols: IMAGEHLP's symbol handling is
// live.

// The heading, written before the threads are taken so that a fault there is cut inside the
// section.
void WriteThreadsHeading(LineWriter& writer);

// The lines of the threads taken, then a count of those past the listed ones.
void WriteThreadsSection(LineWriter& writer, const ThreadFacts& facts, bool withSymbols);

}  // namespace zkexhand
