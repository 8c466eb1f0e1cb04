#pragma once

#include <string>
#include <string_view>

namespace zkexhand {

// What the collector removes from a report before it keeps it: the user name in profile paths
// (C:\Users\NAME\, C:\Documents and Settings\NAME\, their 8.3 short forms C:\DOCUME~1\NAME\ and
// C:\Users\NAME~1\, forward slashes, any drive, any letter case; home shares
// \\server\home$\NAME\ and the like; NAME becomes USER) and the arguments of the System section's
// command line (the program stays). A name is read in the code page the report's System section
// declares, so that in a double-byte one a character whose second byte is a backslash does not
// end it. Lines and sections stay where they are, so the scrubbed text is still a whole report.
std::string ScrubPrivate(std::string_view report);

}  // namespace zkexhand
