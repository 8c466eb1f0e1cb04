/*
 * Serves a symbol store over HTTP: a PUT streams one file into it and a GET reports how the
 * regrouping that follows stands. A PUT body goes through an Upload object into a temporary file
 * inside the store, is verified there, and only then is renamed to its final path, after which the
 * regrouper is told. Whatever step fails, the Upload's destructor removes the temporary file.
 * BoundBodies is separate from the routes and turns away oversized or unmeasured bodies of other
 * requests, leaving PUTs under the upload prefix to the byte count kept while streaming.
 */
#include "serve/SymbolUpload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "triage/StoreAdd.h"

namespace zkexhand {

namespace fs = std::filesystem;

namespace {

constexpr char kUploadPrefix[] = "/api/symbols/";
// The temporary files of uploads in the store's folder.
constexpr char kUploadStem[] = ".upload-";

// "NAME/KEY/NAME" in three parts; false when it is not three non-empty parts.
bool SplitTarget(const std::string& target, std::string parts[3]) {
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t slash = target.find('/', at);
        // The first two parts must end at a slash and the third must not, so both too few and too
        // many parts fail. For "a/b/a" the slashes are found at 1 and 3, and the last search from
        // 4 finds none.
        if ((i < 2) != (slash != std::string::npos)) return false;
        parts[i] = target.substr(at, i < 2 ? slash - at : std::string::npos);
        if (parts[i].empty()) return false;
        at = slash + 1;
    }
    return true;
}

// A temporary file in the store, removed when it goes out of scope unless it was kept.
class Upload {
  public:
    explicit Upload(const std::string& store)
        : path_((fs::path(store) / (kUploadStem + std::string("XXXXXX"))).string()) {
        // mkstemp writes the chosen name over the X's, so path_ names the real file from here on.
        fd_ = mkstemp(&path_[0]);
    }
    ~Upload() {
        if (fd_ >= 0) close(fd_);
        if (!kept_) unlink(path_.c_str());
    }
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& Path() const { return path_; }
    // write may take fewer bytes than asked, so the loop advances by what it took. An interrupted
    // call is repeated, and a result of zero counts as failure, which keeps the loop from
    // spinning.
    bool Write(const char* data, size_t size) {
        while (size > 0) {
            const ssize_t wrote = write(fd_, data, size);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) return false;
            data += wrote;
            size -= static_cast<size_t>(wrote);
        }
        return true;
    }
    // Closes the file and renames it to path.
    bool Keep(const std::string& path) {
        // Closed before the rename because close can still report a write error, and such a file
        // must not be filed. Setting fd_ to -1 keeps the destructor from closing the descriptor
        // again.
        const bool closed = close(fd_) == 0;
        fd_ = -1;
        std::error_code ec;
        fs::create_directories(fs::path(path).parent_path(), ec);
        kept_ = closed && !ec && rename(path_.c_str(), path.c_str()) == 0;
        return kept_;
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool kept_ = false;
};

// Uploads a stopped server left behind in the store.
void RemoveStaleUploads(const std::string& store) {
    // With the error code, a store folder that cannot be opened gives an empty loop instead of an
    // exception.
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(store, ec)) {
        if (entry.path().filename().string().rfind(kUploadStem, 0) == 0) fs::remove(entry.path(), ec);
    }
}

class SymbolRoutes {
  public:
    SymbolRoutes(const ServeSettings& settings, Regrouper* regrouper) : s_(settings), regrouper_(regrouper) {}

    void Put(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        if (!MayUploadSymbols(s_, req, res)) return;
        if (regrouper_ == nullptr) {
            Refuse(res, 404, "this server keeps no symbols (zke serve --symbols DIR)");
            return;
        }
        std::string parts[3], path, error;
        // sizeof counts the closing NUL, hence the -1: 13 characters are dropped, and
        // "/api/symbols/a/b/a" leaves "a/b/a".
        if (!SplitTarget(req.path.substr(sizeof(kUploadPrefix) - 1), parts)) {
            Refuse(res, 400, "a symbol file is put as /api/symbols/NAME/KEY/NAME");
            return;
        }
        if (!StoreFilePath(s_.symbols, parts[0], parts[1], parts[2], &path, &error)) {
            Refuse(res, 400, error);
            return;
        }
        uint64_t announced = 0;
        // Refuses early when the length is given. A body without one passes here and is bounded by
        // the count in the reader's callback.
        if (AnnouncedLength(req, &announced) && announced > s_.maxSymbolFile) {
            TooLarge(res);
            return;
        }
        Upload upload(s_.symbols);
        if (!upload.ok()) {
            Refuse(res, 500, "the symbol store cannot take a file now");
            return;
        }
        uint64_t received = 0;
        bool over = false, written = true;
        const bool read = reader([&](const char* data, size_t size) {
            // The subtraction cannot wrap: received stays within maxSymbolFile as long as reading
            // goes on, since a chunk that would pass it returns false and ends the read. With a
            // bound of 10 and 8 received, a chunk of 3 is over and none of it is written.
            over = size > s_.maxSymbolFile - received;
            written = !over && upload.Write(data, size);
            received += size;
            return written;
        });
        // The order of these tests matters: going over also clears written, and a false written
        // also makes the read fail, so the most specific cause must be asked first.
        if (over) {
            TooLarge(res);
        } else if (!written) {
            Refuse(res, 507, "the symbol store cannot hold the file");
        } else if (!read) {
            Refuse(res, 400, "the body was not read whole");
        } else if (!VerifyStoreFile(s_.symbols, upload.Path(), parts[0], parts[1], parts[2], &error)) {
            Refuse(res, 422, parts[0] + "/" + parts[1] + "/" + parts[2] + ": " + error + ", not kept");
        } else if (!upload.Keep(path)) {
            Refuse(res, 500, "the symbol store cannot keep the file");
        } else {
            regrouper_->SymbolsChanged();
            Answer(res, 201, Json{{"path", parts[0] + "/" + parts[1] + "/" + parts[2]}, {"size", received}});
        }
    }

    void Status(const httplib::Request& req, httplib::Response& res) {
        if (!MayRead(s_, req, res)) return;
        if (regrouper_ == nullptr) {
            Refuse(res, 404, "this server keeps no symbols (zke serve --symbols DIR)");
            return;
        }
        const Regrouper::Status status = regrouper_->Progress();
        Json body = {{"regrouping", status.busy},
                     {"passes", status.passes},
                     {"last", Json{{"reports", status.last.reports},
                                   {"moved", status.last.moved},
                                   {"seconds", status.seconds}}}};
        if (!status.error.empty()) body["last"]["error"] = status.error;
        Answer(res, 200, body);
    }

  private:
    // The rest of the body may still be unread on the connection, where it would be taken for the
    // next request, so the connection is closed.
    void TooLarge(httplib::Response& res) const {
        res.set_header("Connection", "close");
        Refuse(res, 413, "a symbol file is taken up to " + std::to_string(s_.maxSymbolFile) + " bytes");
    }

    // Held by reference, so the settings must outlive the server's routes, as must the regrouper.
    const ServeSettings& s_;
    Regrouper* regrouper_;
};

}  // namespace

void AddSymbolRoutes(httplib::Server& server, const ServeSettings& settings, Regrouper* regrouper) {
    // Must run before the server takes uploads, since it removes temporary files by name alone and
    // would take one still being written.
    if (regrouper != nullptr) RemoveStaleUploads(settings.symbols);
    // Both handlers hold the shared pointer, which keeps the object alive as long as the server
    // holds either of them.
    auto routes = std::make_shared<SymbolRoutes>(settings, regrouper);
    server.Put(R"(/api/symbols/.*)",
               [routes](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) { routes->Put(req, res, reader); });
    server.Get("/api/symbols",
               [routes](const httplib::Request& req, httplib::Response& res) { routes->Status(req, res); });
}

httplib::Server::HandlerResponse BoundBodies(const ServeSettings& settings, const httplib::Request& req,
                                             httplib::Response& res) {
    // The upload and intake read their bodies themselves, each within its own bound.
    if (req.method == "PUT" && req.path.rfind(kUploadPrefix, 0) == 0)
        return httplib::Server::HandlerResponse::Unhandled;
    const bool intake = req.method == "POST" && (req.path == "/api/reports" || req.path == "/api/sessions");
    uint64_t announced = 0;
    const bool unbounded = !intake && req.has_header("Transfer-Encoding");
    // Unhandled passes the request on to its route. An unbounded body skips the length test and is
    // refused; a request with neither a length nor a Transfer-Encoding, such as a plain GET, goes
    // through.
    if (!unbounded && (!AnnouncedLength(req, &announced) || announced <= MaxReportBody(settings)))
        return httplib::Server::HandlerResponse::Unhandled;
    res.set_header("Connection", "close");
    Refuse(res, 413,
           unbounded ? std::string("a body without a length is taken only by intake and symbol uploads")
                     : "larger than " + std::to_string(settings.maxReport) + " bytes");
    return httplib::Server::HandlerResponse::Handled;
}

}  // namespace zkexhand
