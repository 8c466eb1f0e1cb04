#pragma once

#include <string>

// Path of a fixture module built beside the tests, as the Windows program sees it.
inline std::string FixturePath(const char* name) {
    return std::string(ZKE_IMAGE_FIXTURE_DIR "/") + name;
}
