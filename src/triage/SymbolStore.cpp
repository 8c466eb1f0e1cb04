/*
 * Finds symbol files by name in local folders and on HTTP symbol servers. The constructor sorts
 * its entries into folders, which it walks at once to fill files_, and servers, which it only
 * records. Files and Compressed look names up in that index, while Fetch searches the servers'
 * caches, downloads what they lack and remembers the outcome in fetched_. Both tables use
 * case-folded keys, so a name matches in any letter case. A bad entry is reported through err_ and
 * skipped, and the others still work.
 */
#include "triage/SymbolStore.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "triage/ReportQueries.h"
#include "triage/TextEncoding.h"

namespace zkexhand {

namespace fs = std::filesystem;

namespace {

// A walk that meets more files than this is not a symbol folder (a whole disk given by
// mistake); it stops there and says so.
constexpr size_t kMaxWalkEntries = 1 << 20;
// _NT_SYMBOL_PATH: real ones hold a few entries; beyond these bounds it is refused whole.
constexpr size_t kMaxSymbolPath = 2048;
constexpr size_t kMaxSymbolPathEntries = 32;

// prefix must be lower case, because only text is folded. A text shorter than prefix does not
// match.
bool StartsWithFolded(const std::string& text, const char* prefix) {
    return FoldCase(text.substr(0, std::char_traits<char>::length(prefix))) == prefix;
}

// Empty parts are kept, so "a**b" gives three, and even an empty text gives one. AddServer relies
// on that when it takes the last part.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        const size_t end = text.find(separator, at);
        parts.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) return parts;
        at = end + 1;
    }
}

unsigned long EnvironmentNumber(const char* name, unsigned long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    // The whole text must be a number above zero: "10x" and "0" both give the fallback.
    return *end == '\0' && value > 0 ? value : fallback;
}

}  // namespace

SymbolStore::SymbolStore(const std::vector<std::string>& entries, const TextSink& err) : err_(err) {
    // The bounds of a fetch: ZKE_FETCH_MAX_BYTES and ZKE_FETCH_SECONDS when set.
    limits_.maxBytes = EnvironmentNumber("ZKE_FETCH_MAX_BYTES", static_cast<unsigned long>(limits_.maxBytes));
    limits_.seconds = static_cast<unsigned>(EnvironmentNumber("ZKE_FETCH_SECONDS", limits_.seconds));
    for (const std::string& entry : entries) {
        if (StartsWithFolded(entry, "srv*")) {
            AddServer(entry);
        } else if (StartsWithFolded(entry, "cache*")) {
            // 6 is the length of "cache*"; the rest is walked like a plain folder.
            AddFolder(entry.substr(6));
        } else if (!entry.empty()) {
            AddFolder(entry);
        }
    }
    // A directory walk has no fixed order. Sorting by path makes the candidates, and the one
    // Compressed picks, the same on every run; the order of the entries therefore gives no
    // precedence.
    for (auto& entry : files_) std::sort(entry.second.begin(), entry.second.end());
}

void SymbolStore::AddFolder(const std::string& folder) {
    std::error_code ec;
    const fs::file_status status = fs::status(folder, ec);
    // An entry may also name a single file, which is indexed under its own name.
    if (fs::is_regular_file(status)) {
        files_[FoldCase(fs::path(folder).filename().u8string())].push_back(folder);
        return;
    }
    if (!fs::is_directory(status)) {
        err_("zke: " + folder + ": no such folder\n");
        return;
    }
    // Links to folders are not followed, so a tree whose links loop is walked once.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    if (ec) err_("zke: " + folder + ": cannot be read\n");
    size_t seen = 0;
    for (; !ec && it != end; it.increment(ec)) {
        // Folders count too. The files indexed up to this point stay usable.
        if (++seen > kMaxWalkEntries) {
            err_("zke: " + folder + ": more than " + std::to_string(kMaxWalkEntries) +
                 " entries, the rest not read\n");
            return;
        }
        // Kept apart from ec, which ends the walk: an entry whose type cannot be read is passed
        // over and the walk goes on.
        std::error_code typeError;
        if (it->is_regular_file(typeError))
            files_[FoldCase(it->path().filename().u8string())].push_back(NarrowPath(it->path()));
    }
    if (ec) err_("zke: " + folder + ": " + ec.message() + ", the rest not read\n");
}

// "srv*URL", "srv*CACHE*URL", "srv*CACHE1*CACHE2*URL".
void SymbolStore::AddServer(const std::string& entry) {
    // "srv*A*B*URL" splits into A, B and URL. The last part is the server and the ones before it
    // are its caches, in search order.
    std::vector<std::string> parts = Split(entry.substr(4), '*');
    Server server;
    server.url = parts.back();
    parts.pop_back();
    for (const std::string& cache : parts) {
        if (!cache.empty()) server.caches.push_back(cache);
    }
    if (!StartsWithFolded(server.url, "http://") && !StartsWithFolded(server.url, "https://")) {
        err_("zke: " + entry + ": not an HTTP symbol server, skipped\n");
        return;
    }
    // Fetch downloads into caches[0], so a server without a cache must not reach servers_.
    if (server.caches.empty()) {
        err_("zke: " + entry + ": no cache folder (srv*CACHE*URL), skipped\n");
        return;
    }
    while (!server.url.empty() && server.url.back() == '/') server.url.pop_back();
    servers_.push_back(server);
}

const std::vector<std::string>& SymbolStore::Files(const std::string& name) const {
    // Static, so that the reference returned for an unknown name stays valid.
    static const std::vector<std::string> kNone;
    const auto found = files_.find(FoldCase(name));
    return found == files_.end() ? kNone : found->second;
}

std::string SymbolStore::Compressed(const std::string& name) const {
    if (name.empty()) return std::string();
    const std::vector<std::string>& files = Files(name.substr(0, name.size() - 1) + "_");
    return files.empty() ? std::string() : files[0];
}

std::string SymbolStore::Fetch(const std::string& name, const std::string& id, const Verify& verify) {
    const std::string key = name + "/" + id + "/" + name;
    const auto known = fetched_.find(FoldCase(key));
    if (known != fetched_.end()) return known->second;
    // The empty entry is made before the search, so a failure is remembered as well and the same
    // file is not asked for again.
    std::string& result = fetched_[FoldCase(key)];
    for (const Server& server : servers_) {
        for (const std::string& cache : server.caches) {
            const std::string path = (fs::path(cache) / name / id / name).string();
            std::error_code ec;
            if (!fs::is_regular_file(path, ec)) continue;
            std::string why;
            // A cached file that fails verification is reported and left where it is, and the
            // search goes on with the next cache and then the server.
            if (verify(path, &why)) return result = path;
            err_("zke: " + path + ": " + why + ", refused\n");
        }
        const std::string url = server.url + "/" + key;
        // Downloads go to the first cache only; the others are just read.
        const fs::path target = fs::path(server.caches[0]) / name / id / name;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            err_("zke: " + target.parent_path().string() + ": cannot be made: " + ec.message() + "\n");
            continue;
        }
        // Written under a name of its own, and given its real name only once verified, so
        // the cache never holds a wrong or partial file.
        const fs::path part = target.string() + ".part";
        std::string why;
        const bool got = HttpGetToFile(url, part.string(), limits_, &why);
        // verify sees only a finished download, so why tells of the transfer or of the check,
        // whichever failed.
        const bool verified = got && verify(part.string(), &why);
        if (verified) fs::rename(part, target, ec);
        // ec was clear after the folders were made, so here it can only come from the rename.
        if (!verified || ec) {
            fs::remove(part, ec);
            err_("zke: " + url + ": " + (verified ? "cannot be kept" : why) + (got ? ", refused\n" : "\n"));
            continue;
        }
        // Assigning through result also stores the path in fetched_ for the next call.
        return result = target.string();
    }
    return result;
}

bool SymbolPathFromEnvironment(std::vector<std::string>* entries, std::string* error) {
    const char* text = std::getenv("_NT_SYMBOL_PATH");
    if (text == nullptr || *text == '\0') {
        *error = "symbolize needs --symbols DIR... or _NT_SYMBOL_PATH";
        return false;
    }
    const std::string path(text);
    if (path.size() > kMaxSymbolPath) {
        *error = "_NT_SYMBOL_PATH is " + std::to_string(path.size()) + " characters long, more than " +
                 std::to_string(kMaxSymbolPath) + ": not used";
        return false;
    }
    for (const std::string& entry : Split(path, ';')) {
        if (!entry.empty()) entries->push_back(entry);
    }
    // The entries are appended before they are counted, and any that the vector already held count
    // too. After a false return its contents must not be used.
    if (entries->size() > kMaxSymbolPathEntries) {
        *error = "_NT_SYMBOL_PATH has " + std::to_string(entries->size()) + " entries, more than " +
                 std::to_string(kMaxSymbolPathEntries) + ": not used";
        return false;
    }
    return true;
}

}  // namespace zkexhand
