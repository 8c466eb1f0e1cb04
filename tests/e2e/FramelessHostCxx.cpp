// The frameless host built as C++, which adds the uncaught throw.
#include "FramelessHost.c"
