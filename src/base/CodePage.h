#pragma once

// The process's current multibyte (ANSI) code page, as the path helpers need it.
using LeadBytePredicate = bool (*)(unsigned char byte);

// True when byte starts a double-byte character in the current ANSI code page.
bool IsAnsiLeadByte(unsigned char byte);
