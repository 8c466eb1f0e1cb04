/*
 * Lets a test put input files in a scratch folder, run the command in-process on their paths and
 * check its status and both outputs as strings.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zke/RunZke.h"

// A folder of its own per test under the system's temporary folder, removed at the end.
class TempFolder {
  public:
    explicit TempFolder(const std::string& name)
        : path_(std::filesystem::temp_directory_path() / ("zke-test-" + name)) {
        // Clears what an interrupted run left behind; two live objects with the same name would
        // delete each other's files.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        // With an error_code a failed removal is ignored; a throw from a destructor would end the
        // test program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string Write(const std::string& name, const std::string& bytes) const {
        const std::filesystem::path file = path_ / name;
        std::filesystem::create_directories(file.parent_path());
        // Binary keeps "\n" from becoming CR LF on Windows; the temporary stream closes here, so
        // the file is complete before its path is returned.
        std::ofstream(file, std::ios::binary) << bytes;
        return file.string();
    }
    std::string Path(const std::string& name = "") const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

struct ZkeRun {
    int status = 0;
    std::string out, err;
};

inline ZkeRun Zke(const std::vector<std::string>& args) {
    ZkeRun run;
    run.status = zkexhand::RunZke(
        args, [&](std::string_view text) { run.out.append(text); },
        [&](std::string_view text) { run.err.append(text); });
    return run;
}
