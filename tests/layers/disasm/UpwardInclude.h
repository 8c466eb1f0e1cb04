// A fixture of the layer check (tests/CMakeLists.txt), never compiled: the first include runs
// along an arrow, the second against one.
#pragma once

#include "base/LineWriter.h"
#include "report/CallStack.h"
