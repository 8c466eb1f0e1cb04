#pragma once

#include "base/LineWriter.h"

namespace zkexhand {

// The "Modules" section for this process: heading, then every mapped image by base address,
// each under a guard of its own so that one damaged image costs only its own lines.
void WriteModulesSection(LineWriter& writer);

}  // namespace zkexhand
