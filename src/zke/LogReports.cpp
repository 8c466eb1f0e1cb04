#include "zke/LogReports.h"

#include <cstdio>
#include <memory>

#include "reader/LogScanner.h"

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

void VisitReport(const LogChunk& chunk, size_t number, const std::function<void(const LogEntry&)>& visit) {
    LogEntry entry;
    entry.number = number;
    entry.offset = chunk.offset;
    entry.size = chunk.size;
    entry.bytes = chunk.bytes;
    if (chunk.tooLarge) {
        entry.problem = "larger than 16 MiB";
        visit(entry);
        return;
    }
    size_t errorLine = 0;
    ReadOptions options;
    options.keepLines = false;  // the chunk's bytes are at hand
    entry.whole = ReadReport(chunk.bytes.data(), chunk.bytes.size(), chunk.firstLine, &entry.report,
                             &entry.problem, &errorLine, options);
    if (entry.whole) {
        visit(entry);
        return;
    }
    // Read again up to the line where it broke off; whole there, the rest is another entry.
    const size_t prefix =
        errorLine > chunk.firstLine ? LineStart(chunk.bytes, errorLine - chunk.firstLine) : 0;
    std::string ignored;
    LogEntry head;
    if (prefix > 0 && prefix < chunk.bytes.size() &&
        ReadReport(chunk.bytes.data(), prefix, chunk.firstLine, &head.report, &ignored, nullptr, options)) {
        head.number = number;
        head.offset = chunk.offset;
        head.size = prefix;
        head.bytes = chunk.bytes.substr(0, prefix);
        head.whole = true;
        visit(head);
        entry.trailing = true;
        entry.offset = chunk.offset + prefix;
        entry.size = chunk.size - prefix;
        entry.bytes = chunk.bytes.substr(prefix);
        entry.report = Report{};
    }
    visit(entry);
}

}  // namespace

bool ReadLog(const std::string& path, const std::function<void(const LogEntry&)>& visit, std::string* error) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        *error = path + ": cannot be opened";
        return false;
    }
    std::FILE* raw = file.get();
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
            entry.bytes = chunk.bytes;
            entry.problem = "bytes before the first report";
            visit(entry);
            continue;
        }
        VisitReport(chunk, ++number, visit);
    }
    if (!any && !scanner.IsLog()) {
        *error = path + ": not a log (no report separator in its first MiB)";
        return false;
    }
    if (std::ferror(raw)) {
        *error = path + ": read error";
        return false;
    }
    return true;
}
