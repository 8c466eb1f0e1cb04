#pragma once

#include <string>
#include <string_view>

namespace zkexhand {

// What the collector removes from a report before it keeps it: the user name in profile paths
// (C:\Users\NAME\, C:\Documents and Settings\NAME\, any drive, any letter case; NAME becomes
// USER) and the arguments of the System section's command line (the program stays). Lines
// and sections stay where they are, so the scrubbed text is still a whole report.
std::string ScrubPrivate(std::string_view report);

}  // namespace zkexhand
