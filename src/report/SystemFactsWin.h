#pragma once

#include "base/LineWriter.h"

// Takes the facts of the "System" section. Called at the start of the report, before the
// report's own loads (IMAGEHLP, symbol files) change the address space and the commit, so the
// figures are those of the crash.
void TakeSystemFacts();

// The "System" section from the facts taken; the heading alone when none were.
void WriteSystemSection(LineWriter& writer);
