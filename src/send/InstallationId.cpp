/*
 * Gives a log folder one lasting random id. InstallationId returns the id already kept there, or
 * makes one with NewId, writes it to a temporary file and moves that into place. It then reads the
 * file back, so what it returns is what the folder holds.
 */
#include "send/InstallationId.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/Hex.h"
#include "send/SessionFileAccess.h"

namespace zkexhand {

namespace fs = std::filesystem;

namespace {

std::string ReadId(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    std::getline(in, text);
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
    // Text of another form counts as no id, which lets InstallationId replace the file.
    return IsInstallationId(text) ? text : std::string();
}

std::string NewId() {
    unsigned char bytes[16];
    if (!SystemRandom(bytes, sizeof(bytes))) return {};
    static const char kDigits[] = "0123456789abcdef";
    std::string id;
    for (unsigned char byte : bytes) {
        // High half first: byte 0xa5 becomes "a5", and 16 bytes become 32 digits.
        id += kDigits[byte >> 4];
        id += kDigits[byte & 15];
    }
    return id;
}

}  // namespace

std::string InstallationId(const std::string& folder, std::string* error) {
    const fs::path path = fs::path(folder.empty() ? "." : folder) / kInstallationFile;
    std::string id = ReadId(path);
    if (!id.empty()) return id;
    id = NewId();
    if (id.empty()) {
        *error = "the system's random source gave nothing for an installation id";
        return {};
    }
    // Written whole under another name, then linked in place only when no other sender has
    // put its id there meanwhile; a file that holds no id is replaced.
    const fs::path temporary = path.string() + ".tmp" + id.substr(0, 8);
    {
        // The enclosing block closes the stream before the file is linked or renamed.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << id << "\n";
        if (!out.flush()) {
            *error = temporary.string() + ": cannot be written";
            return {};
        }
    }
    std::error_code ec;
    // Linking fails when path exists, so an id put there first survives.
    fs::create_hard_link(temporary, path, ec);
    if (ec && ReadId(path).empty()) fs::rename(temporary, path, ec);
    fs::remove(temporary, ec);
    // A sender that lost the race picks up the winner's id here.
    id = ReadId(path);
    if (id.empty()) *error = path.string() + ": cannot keep the installation id";
    return id;
}

}  // namespace zkexhand
