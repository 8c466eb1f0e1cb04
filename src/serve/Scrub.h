#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zkexhand {

// What the collector removes from a report before it keeps it: the user name in profile paths
// (C:\Users\NAME\, C:\Documents and Settings\NAME\, their 8.3 short forms C:\DOCUME~1\NAME\ and
// C:\Users\NAME~1\, forward slashes, any drive, any letter case; home shares
// \\server\home$\NAME\ and the like; NAME becomes USER) and the arguments of the System section's
// command line (the program stays). codePage is the report's ANSI code page: in a double-byte
// one a name's character whose second byte is a backslash does not end the name. Lines and
// sections stay where they are, so the scrubbed text is still a whole report.
std::string ScrubPrivate(std::string_view report, uint32_t codePage = 0);

}  // namespace zkexhand
