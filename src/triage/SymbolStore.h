#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/TextSink.h"
#include "triage/HttpFetch.h"

namespace zkexhand {

// Where symbolize looks for module files: folders (walked whole, symbol-store trees such as
// name.exe/<code id>/name.exe among them) and symbol servers ("srv*CACHE*URL" as
// _NT_SYMBOL_PATH writes them), whose files are fetched once into CACHE under the store's
// key and kept only after they were verified.
class SymbolStore {
  public:
    // entries: folders, files, "srv*CACHE*URL", "cache*FOLDER". Problems go to err.
    SymbolStore(const std::vector<std::string>& entries, const TextSink& err);

    // The files of that name (UTF-8, letter case folded) under the folders, sorted.
    const std::vector<std::string>& Files(const std::string& name) const;
    // A compressed store file (name.ex_) for that name; empty when none.
    std::string Compressed(const std::string& name) const;

    // name/id/name from the caches, else from the servers into the first cache. verify tells
    // whether a file is the one wanted (false with why); a file that fails it is never kept.
    // Empty when no server has it; every failure is said on err.
    using Verify = std::function<bool(const std::string& path, std::string* why)>;
    std::string Fetch(const std::string& name, const std::string& id, const Verify& verify);
    bool HasServers() const { return !servers_.empty(); }

  private:
    struct Server {
        std::vector<std::string> caches;  // the first one receives what is fetched
        std::string url;
    };
    void AddFolder(const std::string& folder);
    void AddServer(const std::string& entry);

    TextSink err_;
    std::map<std::string, std::vector<std::string>> files_;  // folded file name -> paths
    std::vector<Server> servers_;
    std::map<std::string, std::string> fetched_;  // key -> path ("" when it failed)
    FetchLimits limits_;
};

// The entries of _NT_SYMBOL_PATH (separated by ';'); false with *error when the variable is
// unset, empty, or longer than its bound.
bool SymbolPathFromEnvironment(std::vector<std::string>* entries, std::string* error);

}  // namespace zkexhand
