#pragma once

#include <string>

namespace zkexhand {

// The installation id of a log folder: 32 lowercase hex digits of the system's random source,
// made by the first zke send that needs it and kept in kInstallationFile in the folder. Never
// derived from the machine or the user; the collector counts machines by it.
constexpr char kInstallationFile[] = "zke-installation.id";

// The id kept in folder, made first when there is none (or the file holds no id); empty with
// *error when none can be made or kept. Two senders that make one at once end with the same.
std::string InstallationId(const std::string& folder, std::string* error);

}  // namespace zkexhand
