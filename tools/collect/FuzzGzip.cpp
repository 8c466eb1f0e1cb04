// libFuzzer target: any bytes as a gzip request body (after two bytes that choose the output
// bound and how the body is cut into pieces) and as a stored text. Checks: the inflater never
// holds more than its bound; feeding the body in pieces ends as feeding it whole does, with the
// same output unless the bound stopped it; a member read to its end compresses and inflates
// back to itself; and a stored text's compression round-trips.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "triage/Gzip.h"

using namespace zkexhand;

namespace {

using Status = GzipInflater::Status;

// Feeds body in pieces of 1 to 64 bytes from a sequence seeded by cut; cut 0 feeds it whole.
Status Inflate(std::string_view body, size_t maxBytes, uint8_t cut, std::string* output) {
    GzipInflater inflater(maxBytes);
    uint32_t state = cut;
    for (size_t at = 0; at < body.size();) {
        state = state * 1103515245u + 12345u;
        const size_t piece = cut == 0 ? body.size() : 1 + (state >> 16) % 64;
        const std::string_view part = body.substr(at, piece);
        at += part.size();
        inflater.Feed(part);
        Check(inflater.Output().size() <= maxBytes);
    }
    *output = inflater.Output();
    return inflater.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t maxBytes = 1 + static_cast<size_t>(data[0]) * 256;
    const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

    std::string whole, pieces;
    const Status wholeStatus = Inflate(body, maxBytes, 0, &whole);
    const Status piecesStatus = Inflate(body, maxBytes, data[1] == 0 ? 1 : data[1], &pieces);
    Check(wholeStatus == piecesStatus);
    if (wholeStatus != GzipInflater::kTooLarge) Check(whole == pieces);
    if (wholeStatus == GzipInflater::kDone) {
        std::string again;
        Check(Inflate(GzipBytes(whole), maxBytes, 0, &again) == GzipInflater::kDone && again == whole);
    }

    std::string stored;
    Check(InflateBytes(DeflateBytes(body), &stored) && stored == body);
    if (InflateBytes(body, &stored)) {
        std::string back;
        Check(InflateBytes(DeflateBytes(stored), &back) && back == stored);
    }
    return 0;
}
