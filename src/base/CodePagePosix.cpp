// Native build: a single-byte code page. Tests of double-byte rules pass their own predicate.
#include "base/CodePage.h"

bool IsAnsiLeadByte(unsigned char) { return false; }
