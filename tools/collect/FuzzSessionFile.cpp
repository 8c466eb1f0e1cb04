// libFuzzer target: any bytes as a session file (after one byte that chooses the bound of a
// compaction). Checks: every byte is a whole record's or counted stray; a compaction keeps
// whole records only, within its bound, and reads back as the same sessions when nothing had
// to go; compacting again changes nothing; a dropped session is gone.

#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "base/SessionFile.h"

using namespace zkexhand;

namespace {

std::string Outcomes(const SessionFileScan& scan) {
    std::string text;
    for (const Session& s : scan.sessions) {
        Check(s.Id().size() == 32 && s.Id().find_first_not_of("0123456789abcdef") == std::string::npos);
        text += s.Id() +
                (s.crashed   ? "c"
                 : s.endMark ? "e"
                             : "o") +
                (s.hung ? "h" : "") + std::to_string(s.ended) + ";";
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t bound = static_cast<size_t>(data[0]) * 16;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    const SessionFileScan scan = ScanSessionFile(bytes);
    const std::string whole = CompactSessionFile(bytes, {}, SIZE_MAX);
    Check(whole.size() % kSessionRecordBytes == 0);
    Check(whole.size() + scan.strayBytes == bytes.size());
    const SessionFileScan again = ScanSessionFile(whole);
    Check(again.strayBytes == 0 && again.otherFormat == scan.otherFormat);
    Check(Outcomes(again) == Outcomes(scan));
    Check(CompactSessionFile(whole, {}, SIZE_MAX) == whole);

    const std::string bounded = CompactSessionFile(bytes, {}, bound);
    Check(bounded.size() <= bound && bounded.size() % kSessionRecordBytes == 0);
    Check(CompactSessionFile(bounded, {}, bound) == bounded);

    if (!scan.sessions.empty()) {
        const std::string dropped = scan.sessions[0].Id();
        for (const Session& s : ScanSessionFile(CompactSessionFile(bytes, {dropped}, SIZE_MAX)).sessions)
            Check(s.Id() != dropped);
    }
    return 0;
}
