#pragma once

#include "base/LineWriter.h"

// The "Cause" section: what the exception record alone does not say. Written only when there
// is something to say: abortCalled for a report made from the C runtime's abort signal,
// thrownType (null or empty: none) for the type of a C++ exception nobody caught.
void WriteCause(LineWriter& writer, bool abortCalled, const char* thrownType);
