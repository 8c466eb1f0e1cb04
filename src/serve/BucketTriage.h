#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "serve/ReportStore.h"
#include "triage/JsonText.h"

namespace zkexhand {

// A change of a bucket's state as the API's JSON and the dashboard's forms both ask for it, in
// the same fields: "state" (open, resolved or ignored; regressed is what reports make), with
// "version" for resolved, "reports" (more to come) or "until" (YYYY-MM-DD, after today) for
// ignored.

// field(name): the field's value as text, empty when it is not given. false with *reason.
bool ReadStateChange(const std::function<std::string(const char*)>& field, int64_t now, BucketState* state,
                     std::string* reason);
// The same from a JSON object's members (a number or a string each).
bool ReadStateJson(const std::string& body, int64_t now, BucketState* state, std::string* reason);

// The bucket's triage for the API: "state", then what bounds it ("resolved_in",
// "ignore_reports", "ignore_until") and "merged_into", each only where it has one.
void AddTriageMembers(const BucketRow& row, Json* object);

// The answer's status of a change's outcome.
int TriageStatus(Triage outcome);

// Unix seconds as YYYY-MM-DD, UTC.
std::string DateOf(int64_t seconds);

}  // namespace zkexhand
