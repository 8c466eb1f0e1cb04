/*
 * Keeps what a sender remembers of one log between runs, as lines of text between a fixed header
 * and an end line. Loading takes the file only when both are there and each line between them
 * parses; otherwise the caller gets an empty state and a message. Saving builds the text in
 * memory, puts it on the disk under a temporary name and then renames it, so a change of the line
 * format has to be made in both functions.
 */
#include "send/SendState.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#define ZKE_FSYNC(fd) _commit(fd)
#define ZKE_GETPID() _getpid()
#else
#include <unistd.h>
#define ZKE_FSYNC(fd) fsync(fd)
#define ZKE_GETPID() getpid()
#endif

namespace zkexhand {

namespace {

constexpr char kHeader[] = "zke send state 1";
constexpr char kEnd[] = "end";

}  // namespace

// Each byte is xored in before the multiplication; empty input leaves the start value, giving
// "cbf29ce484222325-0".
std::string ReportKey(std::string_view bytes) {
    uint64_t hash = 14695981039346656037ull;
    for (const char c : bytes) {
        // Without the cast a byte from 0x80 up would be sign-extended where char is signed, and
        // the same report would get another key there.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char key[48];
    std::snprintf(key, sizeof(key), "%016llx-%zu", static_cast<unsigned long long>(hash), bytes.size());
    return key;
}

bool LoadSendState(const std::string& path, SendState* state, std::string* problem) {
    *state = SendState{};
    std::ifstream file(path, std::ios::binary);
    if (!file) return true;
    std::string line;
    bool whole = std::getline(file, line) && line == kHeader;
    bool ended = false;
    while (whole && !ended && std::getline(file, line)) {
        // The eof tests below need the last value to run to the very end of its line: a trailing
        // blank or an extra word makes the file not whole.
        std::istringstream words(line);
        std::string what, value;
        words >> what;
        if (what == kEnd) {
            ended = true;
        } else if ((what == "sent" || what == "refused") && (words >> value) && words.eof()) {
            state->marks[value] = what == "sent" ? SendState::kSent : SendState::kRefused;
        } else if (what == "day" && (words >> state->day >> state->sentOnDay) && words.eof()) {
        } else if (what == "retry-after" && (words >> state->retryAfter) && words.eof()) {
        } else {
            whole = false;
        }
    }
    // Nothing may follow the end line, not even an empty one.
    if (whole && ended && !std::getline(file, line)) return true;
    *state = SendState{};
    *problem = path + ": not a whole state file; sending starts over (the server keeps each report once)";
    return false;
}

bool SaveSendState(const std::string& path, const SendState& state, std::string* error) {
    std::string text = std::string(kHeader) + "\n";
    // An empty day has to be left out: "day  0" would read back as the day "0" with no count, and
    // the file would be refused.
    if (!state.day.empty()) text += "day " + state.day + " " + std::to_string(state.sentOnDay) + "\n";
    if (state.retryAfter != 0) text += "retry-after " + std::to_string(state.retryAfter) + "\n";
    for (const auto& [key, mark] : state.marks)
        text += (mark == SendState::kSent ? "sent " : "refused ") + key + "\n";
    text += std::string(kEnd) + "\n";
    // One temporary file per process: a sender that does not hold the state's lock (it could not
    // be made) never writes into another one's.
    const std::string temporary = path + ".tmp" + std::to_string(ZKE_GETPID());
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    bool ok = file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // The flush hands the buffer to the system before the sync puts it on the disk; both come
    // before the rename, so the new name does not point at unwritten data.
    ok = file != nullptr && std::fflush(file) == 0 && ZKE_FSYNC(fileno(file)) == 0 && ok;
    // fclose stands before ok, so the file is closed after a failed write too.
    if (file != nullptr) ok = std::fclose(file) == 0 && ok;
    std::error_code ec;
    // Replaces path in one step on both systems (MoveFileEx with MOVEFILE_REPLACE_EXISTING on Windows).
    if (ok) std::filesystem::rename(temporary, path, ec);
    if (!ok || ec) {
        *error = path + ": the state cannot be written";
        std::filesystem::remove(temporary, ec);
        return false;
    }
    return true;
}

}  // namespace zkexhand
