#include "triage/LogReports.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>

#include "reader/LogScanner.h"
#include "triage/ReportQueries.h"

namespace zkexhand {

namespace fs = std::filesystem;

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// A report whose text breaks off may still be whole up to the line where it breaks, with
// other bytes after it: then those bytes are an entry of their own.
size_t LineStart(std::string_view bytes, size_t lines) {
    size_t at = 0;
    for (size_t i = 0; i < lines && at < bytes.size(); ++i) {
        const size_t end = bytes.find('\n', at);
        if (end == std::string_view::npos) return bytes.size();
        at = end + 1;
    }
    return at;
}

// A report with LF line ends and no CR at all is a copy whose line ends were changed; the
// strict reader reads the CR LF it was written with. One stray LF in a CR LF report stays the
// damage it is.
bool IsLfOnly(std::string_view bytes) {
    return bytes.find('\r') == std::string_view::npos;
}

std::string WithCrLf(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size() + bytes.size() / 16);
    for (const char c : bytes) {
        if (c == '\n') text += '\r';
        text += c;
    }
    return text;
}

void VisitReport(const LogChunk& chunk, size_t number, const std::function<void(const LogEntry&)>& visit) {
    LogEntry entry;
    entry.number = number;
    entry.offset = chunk.offset;
    entry.size = chunk.size;
    entry.bytes = chunk.bytes;
    std::string copy;
    if (IsLfOnly(chunk.bytes)) copy = WithCrLf(chunk.bytes);
    entry.text = copy.empty() ? chunk.bytes : std::string_view(copy);
    if (chunk.tooLarge) {
        entry.problem = "larger than 16 MiB";
        visit(entry);
        return;
    }
    size_t errorLine = 0;
    ReadOptions options;
    options.keepLines = false;  // the chunk's bytes are at hand
    entry.whole = ReadReport(entry.text.data(), entry.text.size(), chunk.firstLine, &entry.report,
                             &entry.problem, &errorLine, options);
    if (entry.whole) {
        visit(entry);
        return;
    }
    // Read again up to the line where it broke off; whole there, the rest is another entry.
    const size_t lines = errorLine > chunk.firstLine ? errorLine - chunk.firstLine : 0;
    const size_t prefix = lines > 0 ? LineStart(chunk.bytes, lines) : 0;  // in the file
    const size_t textPrefix = lines > 0 ? LineStart(entry.text, lines) : 0;
    std::string ignored;
    LogEntry head;
    // Only a finished head counts: without its closing line, what broke it off is damage
    // inside the report, not bytes after it.
    if (prefix > 0 && prefix < chunk.bytes.size() &&
        ReadReport(entry.text.data(), textPrefix, chunk.firstLine, &head.report, &ignored, nullptr,
                   options) &&
        !head.report.unfinished) {
        head.number = number;
        head.offset = chunk.offset;
        head.size = prefix;
        head.bytes = chunk.bytes.substr(0, prefix);
        head.text = entry.text.substr(0, textPrefix);
        head.whole = true;
        visit(head);
        entry.trailing = true;
        entry.offset = chunk.offset + prefix;
        entry.size = chunk.size - prefix;
        entry.bytes = chunk.bytes.substr(prefix);
        entry.text = entry.text.substr(textPrefix);
        entry.report = Report{};
    }
    visit(entry);
}

}  // namespace

bool ReadLog(const std::string& path, const std::function<void(const LogEntry&)>& visit, std::string* error) {
    const bool standardInput = path == "-";
    std::unique_ptr<std::FILE, FileCloser> file(standardInput ? nullptr : std::fopen(path.c_str(), "rb"));
    if (!standardInput && !file) {
        *error = path + ": cannot be opened";
        return false;
    }
    std::FILE* raw = standardInput ? stdin : file.get();
    LogScanner scanner([raw](char* buffer, size_t size) { return std::fread(buffer, 1, size, raw); });
    LogChunk chunk;
    size_t number = 0;
    bool any = false;
    while (scanner.Next(&chunk)) {
        any = true;
        if (!chunk.report) {
            LogEntry entry;
            entry.offset = chunk.offset;
            entry.size = chunk.size;
            entry.bytes = entry.text = chunk.bytes;
            entry.problem = "bytes before the first report";
            visit(entry);
            continue;
        }
        VisitReport(chunk, ++number, visit);
    }
    const std::string name = standardInput ? "standard input" : path;
    if (!any && !scanner.IsLog()) {
        *error = name + ": not a log (no report separator in its first MiB)";
        return false;
    }
    if (std::ferror(raw)) {
        *error = name + ": read error";
        return false;
    }
    return true;
}

namespace {

bool IsLogName(const fs::path& path) {
    return FoldCase(path.extension().string()) == ".zke";
}

// One walk of the folders an operand names: each folder at most once (by its canonical
// path), so a link back up is not followed round even with follow.
struct FolderWalk {
    bool follow = false;  // follow symbolic links to folders
    std::set<fs::path> walked;
    std::vector<std::string>* logs = nullptr;
    std::vector<std::string>* errors = nullptr;
};

// A folder entry to walk into: a folder, or with follow a link to one. Without follow a link
// to a folder is passed over, as find and grep -r do: a Wine prefix's dosdevices/z: is /.
bool IsFolderToWalk(const fs::directory_entry& entry, bool follow) {
    std::error_code ec;
    if (entry.is_symlink(ec)) return follow && fs::is_directory(entry.path(), ec);
    return entry.is_directory(ec);
}

// Appends folder's logs, depth levels deep. A folder that cannot be read is one error line;
// the walk goes on with the rest.
void WalkFolder(const fs::path& folder, int depth, FolderWalk* walk) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(folder, ec);
    if (ec || !walk->walked.insert(canonical).second) return;
    std::vector<fs::directory_entry> entries;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) walk->errors->push_back(folder.string() + ": a folder that cannot be read");
    std::sort(entries.begin(), entries.end());
    for (const fs::directory_entry& entry : entries) {
        std::error_code typeError;
        if (IsFolderToWalk(entry, walk->follow)) {
            if (depth > 1) WalkFolder(entry.path(), depth - 1, walk);
        } else if (IsLogName(entry.path()) && fs::is_regular_file(entry.path(), typeError)) {
            walk->logs->push_back(entry.path().string());
        }
    }
}

}  // namespace

std::vector<std::string> FindLogs(const std::vector<std::string>& operands, bool follow,
                                  std::vector<std::string>* errors) {
    std::vector<std::string> logs;
    for (const std::string& operand : operands) {
        std::error_code ec;
        if (operand == "-" || !fs::is_directory(operand, ec)) {
            logs.push_back(operand);
            continue;
        }
        FolderWalk walk;
        walk.follow = follow;
        walk.logs = &logs;
        walk.errors = errors;
        const size_t before = logs.size(), errorsBefore = errors->size();
        WalkFolder(operand, kMaxFolderDepth, &walk);
        // A folder that could not be read has said so already.
        if (logs.size() == before && errors->size() == errorsBefore)
            errors->push_back(operand + ": a folder with no *.ZKE log");
    }
    return logs;
}

}  // namespace zkexhand
