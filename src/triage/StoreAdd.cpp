/*
 * Works out where a file belongs in a symbol-store tree and copies it there, or checks a place
 * that is already given. StoreKey reads the id that names the build, and StoreFilePath joins it
 * with folder and name. AddToStore takes each file through key, path and copy in that order, and a
 * refused file does not stop the rest. VerifyStoreFile goes the other way: it compares the given
 * key with the file's own, or reads a map against the executable stored beside it. The only state
 * that lasts between calls is the tree on disk, so for VerifyStoreFile a map's executable has to
 * be there first.
 */
#include "triage/StoreAdd.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/Hex.h"
#include "image/PeImage.h"
#include "triage/BuildIds.h"
#include "triage/MapFile.h"
#include "triage/ReportQueries.h"

namespace zkexhand {

namespace fs = std::filesystem;

namespace {

// Why part is not one plain component of a path, or empty when it is.
std::string NotPlain(const std::string& part) {
    if (part.empty()) return "an empty name";
    if (part == "." || part == "..") return "\"" + part + "\" climbs out of the store";
    for (char c : part) {
        if (c == '/' || c == '\\') return "\"" + part + "\" has a path separator";
        if (c == ':') return "\"" + part + "\" has a colon (a drive or a stream)";
        // Where char is signed, bytes of 0x80 and above are negative. Without the cast they would
        // compare below 0x20 and a UTF-8 name would be refused.
        if (static_cast<unsigned char>(c) < 0x20) return "\"" + part + "\" has a control character";
    }
    return std::string();
}

bool IsMapFile(const std::string& path) {
    const std::string name = FoldCase(FileNameOf(path));
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".map") == 0;
}

// Only the last extension goes and case is folded, so "Game.MAP" and "game.exe" both give "game",
// which is how a map is matched to its executable.
std::string StemOf(const std::string& path) {
    const std::string name = FoldCase(FileNameOf(path));
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// The section's bytes in the file as the loader maps them (no more than the file holds).
bool SectionBytes(const PeImage& image, const PeSectionHeader& section, std::string* bytes) {
    // Raw data is padded to the file alignment, and a VirtualSize above it is filled with zeros at
    // load. The smaller size leaves both out: VirtualSize 0x1234 with 0x1400 raw bytes compares
    // 0x1234 bytes.
    const uint32_t size = std::min(section.VirtualSize, section.SizeOfRawData);
    // Checked before the resize, so that a size the file cannot back is not allocated.
    if (!image.Contains(section.PointerToRawData, size)) return false;
    bytes->resize(size);
    return size == 0 || image.Read(section.PointerToRawData, &(*bytes)[0], size);
}

// Whether every section of shipped is in file with the same place and bytes: strip takes
// sections away and rewrites the headers' ids, never the bytes that are loaded.
bool SameSections(const PeImage& file, const PeImage& shipped) {
    const uint32_t count = shipped.FileHeader().NumberOfSections;
    // With no sections the loop would compare nothing and report a match.
    if (count == 0) return false;
    for (uint32_t i = 0; i < count; ++i) {
        PeSectionHeader want;
        if (!shipped.ReadSection(i, &want)) return false;
        bool found = false;
        for (uint32_t k = 0; k < file.FileHeader().NumberOfSections && !found; ++k) {
            PeSectionHeader have;
            // Name is a fixed field that has no terminator when all its bytes are used, so the
            // whole field is compared instead of a C string.
            if (!file.ReadSection(k, &have) || std::memcmp(have.Name, want.Name, sizeof(want.Name)) != 0)
                continue;
            std::string a, b;
            found = have.VirtualAddress == want.VirtualAddress && have.VirtualSize == want.VirtualSize &&
                    SectionBytes(file, have, &a) && SectionBytes(shipped, want, &b) && a == b;
            // The first section of the same name decides; a later one with that name is not tried.
            if (!found) return false;
        }
        if (!found) return false;
    }
    return true;
}

// A file read whole; false when it cannot be read.
bool ReadWhole(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    *text = bytes.str();
    // An empty file sets the fail bit on bytes, not on in, so it counts as read and gives empty
    // text. A failed open shows on in.
    return static_cast<bool>(in);
}

// The debug id of a PE file or a PDB; false when it has none. *pe: it is a PE file.
bool DebugIdOfFile(const std::string& path, std::string* debugId, bool* pe) {
    // The file is tried as a PE file first and as a PDB only when it has no NT headers. *pe is set
    // before any return, so StoreKey can tell a PE file without a debug id from a file that is
    // neither.
    PeImage image(path.c_str());
    *pe = image.NtHeaders() != nullptr;
    if (*pe) {
        CodeViewIds record;
        if (!ReadCodeViewIds(image, &record)) return false;
        *debugId = record.debugId;
        return true;
    }
    return PdbFileDebugId(path, debugId);
}

}  // namespace

bool StoreFilePath(const std::string& store, const std::string& folder, const std::string& key,
                   const std::string& name, std::string* path, std::string* error) {
    // store is taken as given. The key needs no such check, because the hex test below already
    // excludes dots and separators.
    for (const std::string* part : {&folder, &name}) {
        const std::string why = NotPlain(*part);
        if (!why.empty()) {
            *error = why;
            return false;
        }
    }
    if (!IsHexText(key)) {
        *error = "the key \"" + key + "\" is not hex digits";
        return false;
    }
    *path = (fs::path(store) / folder / key / name).string();
    return true;
}

bool StoreKey(const std::string& file, const std::string& shipped, std::string* key, std::string* error) {
    std::string debugId;
    bool pe = false;
    const bool hasDebugId = DebugIdOfFile(file, &debugId, &pe);
    if (!pe && !hasDebugId) {
        *error = "not an executable, a DLL or a PDB";
        return false;
    }
    // A file without a debug id is a PE file from here on, since anything else was refused above.
    // That is why CodeIdOf can be asked for its id.
    if (shipped.empty()) {
        *key = hasDebugId ? debugId : CodeIdOf(PeImage(file.c_str()));
        return true;
    }
    PeImage shippedImage(shipped.c_str());
    if (shippedImage.NtHeaders() == nullptr) {
        *error = shipped + " (--for) is not a PE file";
        return false;
    }
    CodeViewIds shippedRecord;
    const bool shippedHasDebugId = ReadCodeViewIds(shippedImage, &shippedRecord);
    if (hasDebugId || shippedHasDebugId) {
        // An id on one side only is a mismatch too. The sections are compared only when neither
        // file has one, so equal bytes cannot outweigh differing ids.
        if (!hasDebugId || !shippedHasDebugId || !SameId(debugId, shippedRecord.debugId)) {
            *error = "debug id " + (hasDebugId ? debugId : std::string("none")) +
                     ", not the shipped file's " +
                     (shippedHasDebugId ? shippedRecord.debugId : std::string("none"));
            return false;
        }
        *key = shippedRecord.debugId;
        return true;
    }
    // Without build ids only the bytes can tell that the file is the shipped build.
    if (!pe || !SameSections(PeImage(file.c_str()), shippedImage)) {
        *error = "not the build of " + shipped + " (its sections differ)";
        return false;
    }
    *key = CodeIdOf(shippedImage);
    return true;
}

bool VerifyStoreFile(const std::string& store, const std::string& file, const std::string& folder,
                     const std::string& key, const std::string& name, std::string* error) {
    std::string path, own;
    if (!StoreFilePath(store, folder, key, name, &path, error)) return false;
    if (IsMapFile(name)) {
        std::string executable;
        // A map carries its executable's stem but not its full name, so folder doubles as the file
        // name of the executable: game.map under game.exe/KEY is read against
        // game.exe/KEY/game.exe.
        if (StemOf(name) != StemOf(folder) ||
            !StoreFilePath(store, folder, key, folder, &executable, error)) {
            *error = "a map is kept under the folder of its executable (" + StemOf(name) + ".exe or .dll)";
            return false;
        }
        std::error_code ec;
        if (!fs::is_regular_file(executable, ec)) {
            *error = "a map is kept beside its executable: " + folder + "/" + key + "/" + folder + " first";
            return false;
        }
        // The stored executable gives the section table and image base that turn the map's
        // addresses into RVAs. A map in which Read finds no symbol is refused.
        std::string text;
        MapFile map;
        const PeImage image(executable.c_str());
        if (!ReadWhole(file, &text) || !map.Read(text, image)) {
            *error = "not a linker map of " + folder + "/" + key + "/" + folder;
            return false;
        }
        return true;
    }
    if (FoldCase(folder) != FoldCase(name)) {
        *error = "\"" + name + "\" is kept under a folder of its own name, not \"" + folder + "\"";
        return false;
    }
    // The file's own key is tried first, with no shipped build to compare with.
    if (!StoreKey(file, std::string(), &own, error)) return false;
    if (SameId(own, key)) return true;
    // The unstripped copy of a shipped build without a build id goes where the shipped file is.
    std::error_code ec;
    std::string shipped;
    // path is the copy already stored under this key, and it plays the part of the shipped build.
    // One string takes both key and error, since it is read only after StoreKey returned true;
    // *error stays free for the message below.
    if (fs::is_regular_file(path, ec) && StoreKey(file, path, &shipped, &shipped) && SameId(shipped, key))
        return true;
    *error = "its key is " + own + ", not " + key;
    return false;
}

namespace {

// Copies file to path through a temporary name beside it, so that a reader of the store never
// sees half a file.
bool CopyInto(const std::string& file, const std::string& path, std::string* error) {
    std::error_code ec;
    const fs::path target(path);
    fs::create_directories(target.parent_path(), ec);
    // The temporary file lies in the target's own folder, so the rename stays on one file system
    // and replaces an older copy in one step.
    const fs::path temporary = target.parent_path() / (target.filename().string() + ".part");
    // Each step runs only while ec is clear, so the first failure skips the rest and falls through
    // to the cleanup.
    if (!ec) fs::copy_file(file, temporary, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(temporary, target, ec);
    if (!ec) return true;
    fs::remove(temporary, ec);
    *error = "cannot be written to " + path;
    return false;
}

}  // namespace

int AddToStore(const std::vector<std::string>& files, const StoreAddOptions& options, const TextSink& out,
               const TextSink& err) {
    int status = kExitSuccess;
    // Reports a refusal and records it in the exit status. Each caller must continue with the next
    // file itself.
    const auto refuse = [&](const std::string& file, const std::string& why) {
        err("zke: " + file + ": " + why + ", not filed\n");
        status = kExitBadFile;
    };
    for (const std::string& file : files) {
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) {
            refuse(file, "not a file");
            continue;
        }
        // Folder and name start out equal. A map changes only the folder, and a PE file given with
        // --for changes both.
        std::string name(FileNameOf(file)), folder = name, key, error;
        if (IsMapFile(file)) {
            // A map is read beside its executable: it goes under that one's folder and key.
            std::string executable = options.shipped;
            // --for takes precedence. Without it, the first other file in the list that shares the
            // map's stem and is not a map itself is used, wherever it stands in the list.
            for (const std::string& other : files) {
                if (executable.empty() && other != file && !IsMapFile(other) && StemOf(other) == StemOf(file))
                    executable = other;
            }
            if (executable.empty()) {
                refuse(file, "a map file is filed beside its executable (give that too, or --for)");
                continue;
            }
            if (!StoreKey(executable, std::string(), &key, &error)) {
                refuse(file, executable + ": " + error);
                continue;
            }
            folder = std::string(FileNameOf(executable));
        } else {
            // With --for, a PDB takes the shipped build's key but keeps its own name. A PE file
            // also takes the shipped name below: game-debug.exe for Game.exe is filed as
            // Game.exe/KEY/Game.exe.
            if (!StoreKey(file, options.shipped, &key, &error)) {
                refuse(file, error);
                continue;
            }
            // The shipped file's name is the one reports give.
            if (!options.shipped.empty() && PeImage(file.c_str()).NtHeaders() != nullptr)
                folder = name = std::string(FileNameOf(options.shipped));
        }
        std::string path;
        // The copy is tried only when the path was accepted, so error holds the reason of
        // whichever step failed.
        if (!StoreFilePath(options.store, folder, key, name, &path, &error) ||
            !CopyInto(file, path, &error)) {
            refuse(file, error);
            continue;
        }
        // Printed only once the file is in place under its final name.
        out(folder + "/" + key + "/" + name + "\n");
    }
    return status;
}

}  // namespace zkexhand
