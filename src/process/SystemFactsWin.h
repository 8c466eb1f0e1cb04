#pragma once

#include "process/SystemFacts.h"

namespace zkexhand {

// Takes the address-space figures of the "System" section alone, for the crash entry to call
// before it gives back the address space it kept for the report: the figures are then those
// of the crash. TakeSystemFacts keeps them.
void TakeAddressSpaceFacts();

// Takes the facts of the "System" section. Called at the start of the report, before the
// report's own loads (IMAGEHLP, symbol files) change the address space and the commit, so the
// figures are those of the crash.
void TakeSystemFacts();

// The facts taken, for the "System" section; null when none were.
const SystemFacts* TakenSystemFacts();

// The user address space as it is now, from a walk over its regions.
AddressSpaceFigures MeasureLiveAddressSpace();

}  // namespace zkexhand
