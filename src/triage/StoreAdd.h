#pragma once

#include <string>
#include <vector>

#include "cli/ExitStatus.h"
#include "cli/TextSink.h"

namespace zkexhand {

// Files executables, DLLs, PDBs and linker maps under a symbol-store tree, where symbolize
// and a symbol server look for them: name/KEY/name (a map beside its executable, under the
// executable's key).

// The path of name/key/name under store. False with *error when a part could climb out of
// the store or is not a plain file name: empty, "." or "..", a separator ('/' or '\'), a
// drive or stream colon, a control character; or a key that is not hex digits.
bool StoreFilePath(const std::string& store, const std::string& folder, const std::string& key,
                   const std::string& name, std::string* path, std::string* error);

// The key a file is filed under: the debug id of a PDB or of a PE file with a CodeView record
// (ld --build-id writes one, strip keeps it), else a PE file's code id. shipped, when not
// empty, is the build the customers run (stripped): the key is its own, after the file was
// checked to be that build (the same debug id, or without one the same sections' bytes).
// False with *error when the file is neither, or not that build.
bool StoreKey(const std::string& file, const std::string& shipped, std::string* key, std::string* error);

// Whether file may be kept in store as folder/key/name, as AddToStore would have filed it:
// the parts plain (StoreFilePath), an executable, DLL or PDB under its own name (folder and
// name equal, letter case folded) and its own key (StoreKey), or under the key of the
// shipped build already kept there whose unstripped copy it is; a map under the key of its
// executable, which is kept there already, and read against it. False with *error.
bool VerifyStoreFile(const std::string& store, const std::string& file, const std::string& folder,
                     const std::string& key, const std::string& name, std::string* error);

struct StoreAddOptions {
    std::string store;    // the tree's root
    std::string shipped;  // --for: the shipped file the keys come from, or empty
};

// Files every one of files; one line on out for each ("name/KEY/name"), one on err for each
// refused. The exit status: 0 when all were filed, kExitBadFile when any was refused.
int AddToStore(const std::vector<std::string>& files, const StoreAddOptions& options, const TextSink& out,
               const TextSink& err);

}  // namespace zkexhand
