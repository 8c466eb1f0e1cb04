#pragma once

#include <string>
#include <string_view>

#include "collect/ReportStore.h"

namespace zkexhand {

// Turns a request body into what the store keeps: the body must be one whole report of the
// strict format (CR LF lines, one separator at its start). Platform-free.
struct IntakeOptions {
    bool keepPrivate = false;  // keep user names and command-line arguments
    unsigned frames = 3;       // signature frames, as zke buckets
};

// False with *reason when the body is not one whole report; the id is the hash of body.
bool ReadIntake(std::string_view body, const IntakeOptions& options, int64_t received, StoredReport* report,
                std::string* reason);

}  // namespace zkexhand
