#pragma once

#include "base/LineWriter.h"
#include "process/SystemFacts.h"

namespace zkexhand {

// The "System" section: the system, the process and above all its memory at the crash, one
// fact a line ("    %s: %s").

// The section's lines after its heading; facts that could not be had are left out.
void WriteSystemLines(LineWriter& writer, const SystemFacts& facts);

// The heading, then the lines of facts; the heading alone when facts is null (none were taken).
void WriteSystemSection(LineWriter& writer, const SystemFacts* facts);

}  // namespace zkexhand
