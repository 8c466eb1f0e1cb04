#include "triage/Symbolizer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/Hex.h"
#include "base/ReportFormat.h"
#include "image/PeImage.h"
#include "triage/BuildIds.h"
#include "triage/MapFile.h"
#include "triage/ReportQueries.h"
#include "triage/TextEncoding.h"

namespace zkexhand {

namespace fs = std::filesystem;

namespace {
constexpr uint32_t kRelocationDirectory = 5;  // IMAGE_DIRECTORY_ENTRY_BASERELOC
constexpr uint16_t kRelocationHighLow = 3;    // IMAGE_REL_BASED_HIGHLOW
// A map file larger than this is not one a linker wrote for a 32-bit image.
constexpr uintmax_t kMaxMapBytes = uintmax_t(1) << 30;
}  // namespace

// One module file under the symbol folders, opened once: its section table, its base
// relocations (the code a report shows was fixed up when the module was loaded elsewhere),
// its map file and the answers already found.
class ModuleFile {
  public:
    explicit ModuleFile(const std::string& path) : path_(path), image_(path.c_str()) {}

    bool IsPe() const { return image_.NtHeaders() != nullptr; }
    const PeImage& Image() const { return image_; }
    const std::string& Path() const { return path_; }
    uint32_t ImageBase() const { return image_.OptionalHeader().ImageBase; }

    // RVA of section:offset through the file's own section table.
    bool Rva(uint32_t section, uint32_t offset, uint32_t* rva) const {
        PeSectionHeader header;
        if (section == 0 || !image_.ReadSection(section - 1, &header)) return false;
        if (offset > UINT32_MAX - header.VirtualAddress) return false;
        *rva = header.VirtualAddress + offset;
        return true;
    }

    // [begin, end): the RVAs of section's bytes in the file.
    bool SectionRange(uint32_t section, uint32_t* begin, uint32_t* end) const {
        PeSectionHeader header;
        if (section == 0 || !image_.ReadSection(section - 1, &header)) return false;
        const uint32_t size = std::min(header.VirtualSize, header.SizeOfRawData);
        if (size > UINT32_MAX - header.VirtualAddress) return false;
        *begin = header.VirtualAddress;
        *end = header.VirtualAddress + size;
        return true;
    }

    // The file's bytes at rva as the loader lays them out at loadBase.
    bool Bytes(uint32_t rva, uint32_t length, uint32_t loadBase, std::string* bytes) {
        uint32_t first = 0, last = 0;
        if (length == 0 || rva > UINT32_MAX - (length - 1)) return false;
        if (!image_.RvaToOffset(rva, &first) || !image_.RvaToOffset(rva + length - 1, &last) ||
            last - first != length - 1 || !image_.Contains(first, length))
            return false;
        bytes->resize(length);
        if (!image_.Read(first, &(*bytes)[0], length)) return false;
        const uint32_t delta = loadBase - ImageBase();
        if (delta == 0) return true;
        LoadRelocations();
        // Fix-ups that touch [rva, rva + length), including those that begin up to 3 bytes before.
        auto it = std::lower_bound(relocations_.begin(), relocations_.end(), rva < 3 ? 0 : rva - 3);
        for (; it != relocations_.end() && *it < rva + length; ++it) {
            uint32_t value = 0;
            uint32_t at = 0;
            if (!image_.RvaToOffset(*it, &at) || !image_.Read(at, &value, 4)) continue;
            value += delta;
            for (uint32_t i = 0; i < 4; ++i) {
                const uint32_t byte = *it + i;
                if (byte >= rva && byte - rva < length)
                    (*bytes)[byte - rva] = static_cast<char>(value >> (8 * i));
            }
        }
        return true;
    }

    // 2: the file has debug information (DWARF, or the PDB its CodeView record names lies
    // beside it), 1: a map file beside it, 0: neither. Of several matching files the highest wins.
    int Rank() {
        if (HasDwarfSections(image_) || !pdb.empty()) return 2;
        CodeViewIds record;
        if (ReadCodeViewIds(image_, &record) && !record.pdbName.empty()) {
            std::error_code ec;
            const fs::path beside = fs::path(path_).parent_path() / std::string(FileNameOf(record.pdbName));
            if (fs::is_regular_file(beside, ec)) return 2;
        }
        return Map() != nullptr ? 1 : 0;
    }

    MapFile* Map() {
        if (!mapTried_) {
            mapTried_ = true;
            LoadMap();
        }
        return map_.Size() > 0 ? &map_ : nullptr;
    }

    std::map<uint32_t, SourceAnswer> answers;  // by virtual address
    std::string pdb;                           // its PDB, found by the report's debug id elsewhere

  private:
    // Walks the relocation blocks, each no longer than what is left of the directory.
    void LoadRelocations() {
        if (relocationsLoaded_) return;
        relocationsLoaded_ = true;
        const PeDataDirectory& directory = image_.OptionalHeader().DataDirectory[kRelocationDirectory];
        uint32_t at = 0;
        if (directory.VirtualAddress == 0 || !image_.RvaToOffset(directory.VirtualAddress, &at)) return;
        uint32_t left = directory.Size;
        while (left >= 8) {
            uint32_t block[2] = {};
            if (!image_.Read(at, block, 8) || block[1] < 8 || block[1] > left) break;
            for (uint32_t i = 8; i + 2 <= block[1]; i += 2) {
                uint16_t entry = 0;
                if (!image_.Read(at + i, &entry, 2)) break;
                if ((entry >> 12) == kRelocationHighLow) relocations_.push_back(block[0] + (entry & 0xFFF));
            }
            at += block[1];
            left -= block[1];
        }
        std::sort(relocations_.begin(), relocations_.end());
    }

    // "<stem>.map" beside the module, letter case folded.
    void LoadMap() {
        std::error_code ec;
        const fs::path module(path_);
        const std::string want = FoldCase(module.stem().string() + ".map");
        for (const fs::directory_entry& entry : fs::directory_iterator(module.parent_path(), ec)) {
            if (FoldCase(entry.path().filename().string()) != want) continue;
            // Read in one piece: a map of a large program runs to tens of MB.
            std::ifstream in(entry.path(), std::ios::binary);
            std::string text;
            const uintmax_t size = fs::file_size(entry.path(), ec);
            if (ec || size > kMaxMapBytes) return;
            text.resize(static_cast<size_t>(size));
            if (size > 0 && !in.read(&text[0], static_cast<std::streamsize>(size))) return;
            map_.Read(text, image_);
            return;
        }
    }

    std::string path_;
    PeImage image_;
    std::vector<uint32_t> relocations_;
    bool relocationsLoaded_ = false;
    MapFile map_;
    bool mapTried_ = false;
};

// One line of the report that gets a source line: a frame's logical address or a scan line.
struct Symbolizer::Target {
    std::string module;  // the full file name in the report
    uint32_t section = 0, offset = 0;
    bool returnAddress = false;       // look up the call before it
    TextPlace place;                  // the line's place in the report
    std::vector<std::string> lines;   // the lines to add
    std::vector<SourceLine> sources;  // what they name
};

struct Symbolizer::Choice {
    ModuleFile* file = nullptr;  // null: nothing to add, or message says why
    bool checked = false;        // the report's code bytes were compared
    std::string message;
};

Symbolizer::Symbolizer(const std::vector<std::string>& entries, const TextSink& err)
    : err_(err), store_(entries, err) {}

Symbolizer::~Symbolizer() = default;

ModuleFile* Symbolizer::Open(const std::string& path) {
    auto found = opened_.find(path);
    if (found == opened_.end()) {
        auto file = std::make_unique<ModuleFile>(path);
        if (!file->IsPe()) err_("zke: " + path + ": not a PE file (or its headers do not fit), skipped\n");
        found = opened_.emplace(path, std::move(file)).first;
    }
    return found->second->IsPe() ? found->second.get() : nullptr;
}

namespace {

// A stretch of code the report shows in module: its first address, the bytes, and the
// logical address of one of its instructions, to place it in the file.
struct ShownCode {
    uint32_t address = 0;
    std::string bytes;
    uint32_t anchorAddress = 0, section = 0, offset = 0;
};

// The reader checked that hex holds pairs of lower-case hex digits.
void AppendHexBytes(const std::string& hex, std::string* bytes) {
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = HexDigitValue(hex[i]), low = HexDigitValue(hex[i + 1]);
        if (high < 0 || low < 0) return;
        bytes->push_back(static_cast<char>(high << 4 | low));
    }
}

void AddListing(const std::vector<ListingLine>& listing, uint32_t anchor, uint32_t section, uint32_t offset,
                std::vector<ShownCode>* shown) {
    ShownCode code;
    for (const ListingLine& line : listing) {
        if (line.failed) return;
        if (code.bytes.empty()) code.address = line.address;
        AppendHexBytes(line.bytes, &code.bytes);
    }
    if (code.bytes.empty() || section == 0) return;
    code.anchorAddress = anchor;
    code.section = section;
    code.offset = offset;
    shown->push_back(code);
}

std::vector<ShownCode> CodeShownFor(const Report& report, const std::string& folded) {
    std::vector<ShownCode> shown;
    if (report.hasSummary && FoldCase(report.summary.module) == folded) {
        AddListing(report.parsed.listing, report.summary.address,
                   static_cast<uint32_t>(std::stoul(report.summary.section, nullptr, 16)),
                   report.summary.offset, &shown);
    }
    for (const auto* walk : {&report.parsed.frames, &report.parsed.fallbackFrames}) {
        for (const StackFrame& frame : *walk) {
            if (FoldCase(frame.filename) == folded)
                AddListing(frame.listing, frame.address, frame.section, frame.offset, &shown);
        }
    }
    return shown;
}

// The listing may begin before its section (a function at the section's start); only the
// part inside the anchor's section is compared, and that part must hold the anchor.
bool Matches(ModuleFile& file, const std::vector<ShownCode>& shown) {
    for (const ShownCode& code : shown) {
        uint32_t anchorRva = 0, begin = 0, end = 0;
        if (!file.Rva(code.section, code.offset, &anchorRva) ||
            !file.SectionRange(code.section, &begin, &end))
            return false;
        const uint32_t loadBase = code.anchorAddress - anchorRva;
        uint32_t rva = code.address - loadBase;
        std::string_view expected(code.bytes);
        const uint32_t length = static_cast<uint32_t>(expected.size());
        if (anchorRva < begin || anchorRva >= end || rva > anchorRva || anchorRva - rva >= length)
            return false;
        if (rva < begin) {
            expected.remove_prefix(begin - rva);
            rva = begin;
        }
        if (expected.size() > end - rva) expected = expected.substr(0, end - rva);
        std::string bytes;
        if (!file.Bytes(rva, static_cast<uint32_t>(expected.size()), loadBase, &bytes) || bytes != expected)
            return false;
    }
    return true;
}

}  // namespace

// The ids the report gives for module (its Modules section); empty for a report without one.
Symbolizer::ModuleIds Symbolizer::IdsFor(const Report& report, const std::string& module) {
    ModuleIds ids;
    const std::string folded = FoldCase(module);
    for (const ModuleEntry& entry : report.parsed.modules) {
        if (entry.headersRead && FoldCase(entry.path) == folded) {
            ids.codeId = entry.codeId;
            ids.debugId = entry.debugId;
            ids.pdb = entry.pdb;
            break;
        }
    }
    return ids;
}

namespace {

// Of the files that are the report's build, the one with the most to tell.
ModuleFile* Best(const std::vector<ModuleFile*>& matching) {
    ModuleFile* best = nullptr;
    int bestRank = -1;
    for (ModuleFile* file : matching) {
        const int rank = file->Rank();
        if (rank > bestRank) {
            best = file;
            bestRank = rank;
        }
    }
    return best;
}

}  // namespace

Symbolizer::Choice Symbolizer::Choose(const Report& report, const std::string& module) {
    Choice choice;
    std::string name(FileNameOf(module));
    // The report's names are in the crashed process's code page; the store's are UTF-8.
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
    if (!ascii && report.parsed.system.hasCodePage) {
        const std::string utf8 = CodePageToUtf8(name, report.parsed.system.codePage);
        if (!utf8.empty()) name = utf8;
    }
    const std::string compressed = store_.Compressed(name);
    if (!compressed.empty() && said_.insert("compressed " + compressed).second)
        err_("zke: " + compressed + ": a compressed store file, not read (expand it to " + name + ")\n");
    std::vector<ModuleFile*> valid;
    for (const std::string& path : store_.Files(name)) {
        if (ModuleFile* file = Open(path)) valid.push_back(file);
    }
    const ModuleIds ids = IdsFor(report, module);
    if (!ids.codeId.empty()) {
        // Without a debug id the ids cannot tell a stripped build from its unstripped copy
        // (strip rewrites both halves of the code id): the code shown decides then.
        const bool idsDecide = !ids.debugId.empty();
        choice = ChooseById(name, ids, valid, idsDecide);
        if (choice.file != nullptr || idsDecide) return choice;
    }
    if (valid.empty()) return choice;
    const std::vector<ShownCode> shown = CodeShownFor(report, FoldCase(module));
    if (shown.empty()) {
        // Nothing in the report to compare: only a file without rivals is taken.
        if (valid.size() == 1)
            choice.file = valid[0];
        else
            choice.message = kSourcePrefix + name + " cannot be checked (" + std::to_string(valid.size()) +
                             " files of that name)";
        return choice;
    }
    std::vector<ModuleFile*> matching;
    for (ModuleFile* file : valid) {
        if (Matches(*file, shown)) matching.push_back(file);
    }
    if (!matching.empty()) {
        choice.file = Best(matching);
        choice.checked = true;
        return choice;
    }
    choice.message = kSourcePrefix + name + " does not match" +
                     (valid.size() > 1 ? " (" + std::to_string(valid.size()) + " files of that name)" : "");
    return choice;
}

namespace {

// Whether image is the build the report names: its code id is the report's, or both have the
// same debug id. The second is how a stripped MinGW build and its unstripped copy are one
// build: strip rewrites TimeDateStamp and SizeOfImage but keeps the build id's CodeView record.
bool SameBuild(const PeImage& image, const std::string& codeId, const std::string& debugId,
               std::string* why) {
    const std::string fileCodeId = CodeIdOf(image);
    if (SameId(fileCodeId, codeId)) return true;
    CodeViewIds record;
    const bool hasDebugId = ReadCodeViewIds(image, &record);
    if (hasDebugId && SameId(record.debugId, debugId)) return true;
    *why = "code id " + fileCodeId + (hasDebugId ? ", debug id " + record.debugId : "") +
           ", not the report's " + codeId + (debugId.empty() ? "" : " / " + debugId);
    return false;
}

}  // namespace

// The report names the build: a file is taken only when it is that build (SameBuild),
// whatever its bytes; a symbol server is asked when no local file is. idsDecide: the report
// has a debug id, so a file that is not the build is refused aloud; else the caller goes on
// to compare the code shown.
Symbolizer::Choice Symbolizer::ChooseById(const std::string& name, const ModuleIds& ids,
                                          const std::vector<ModuleFile*>& valid, bool idsDecide) {
    Choice choice;
    std::vector<ModuleFile*> matching;
    for (ModuleFile* file : valid) {
        std::string why;
        if (SameBuild(file->Image(), ids.codeId, ids.debugId, &why))
            matching.push_back(file);
        else if (idsDecide && said_.insert("id " + file->Path()).second)
            err_("zke: " + file->Path() + ": " + why + ", refused\n");
    }
    if (matching.empty() && store_.HasServers()) {
        const std::string path =
            store_.Fetch(name, ids.codeId, [&](const std::string& candidate, std::string* why) {
                PeImage image(candidate.c_str());
                if (image.NtHeaders() == nullptr) {
                    *why = "not a PE file";
                    return false;
                }
                return SameBuild(image, ids.codeId, ids.debugId, why);
            });
        if (!path.empty()) {
            if (ModuleFile* file = Open(path)) matching.push_back(file);
        }
    }
    if (matching.empty()) {
        if (!valid.empty() && idsDecide)
            choice.message = kSourcePrefix + name + " does not match (code id " + ids.codeId + ")";
        return choice;
    }
    choice.file = Best(matching);
    choice.checked = true;
    if (choice.file->Rank() < 2) FindPdb(ids, choice.file);
    return choice;
}

// The PDB the report names, by its debug id: under the folders (a store tree's
// name.pdb/<debug id>/name.pdb among them), else from a symbol server under that key.
void Symbolizer::FindPdb(const ModuleIds& ids, ModuleFile* file) {
    if (ids.debugId.empty() || ids.pdb.empty()) return;
    const std::string name(FileNameOf(ids.pdb));
    const auto verify = [&](const std::string& path, std::string* why) {
        std::string debugId;
        if (!PdbFileDebugId(path, &debugId)) {
            *why = "not a PDB file";
            return false;
        }
        if (SameId(debugId, ids.debugId)) return true;
        *why = "debug id " + debugId + ", not the report's " + ids.debugId;
        return false;
    };
    for (const std::string& path : store_.Files(name)) {
        std::string why;
        if (verify(path, &why)) {
            file->pdb = path;
            return;
        }
        if (said_.insert("pdb " + path).second) err_("zke: " + path + ": " + why + ", refused\n");
    }
    if (store_.HasServers()) file->pdb = store_.Fetch(name, ids.debugId, verify);
}

bool Symbolizer::Resolve(const Choice& choice, std::vector<Target*>& targets) {
    if (choice.file == nullptr) {
        for (Target* t : targets) {
            if (!choice.message.empty()) t->lines = {choice.message};
        }
        return false;
    }
    ModuleFile& file = *choice.file;
    std::vector<uint32_t> addresses;
    std::vector<uint32_t> va(targets.size(), 0);
    for (size_t i = 0; i < targets.size(); ++i) {
        uint32_t rva = 0;
        if (!file.Rva(targets[i]->section, targets[i]->offset, &rva)) continue;
        va[i] = file.ImageBase() + rva - (targets[i]->returnAddress ? 1 : 0);
        if (file.answers.count(va[i]) == 0) addresses.push_back(va[i]);
    }
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    if (!addresses.empty()) {
        if (!debugInfoTried_) {
            debugInfoTried_ = true;
            std::string message;
            debugInfo_ = OpenDebugInfo(&message);
            if (!debugInfo_) err_("zke: " + message + "; map files only\n");
        }
        std::vector<SourceAnswer> found(addresses.size());
        if (debugInfo_) {
            ModuleQuery query;
            query.path = file.Path();
            query.imageBase = file.ImageBase();
            query.dwarf = HasDwarfSections(file.Image());
            query.pdb = file.pdb;
            CodeViewIds record;
            if (ReadCodeViewIds(file.Image(), &record))
                query.pdbName = std::string(FileNameOf(record.pdbName));
            found = debugInfo_->Lookup(query, addresses);
        }
        found.resize(addresses.size());
        for (size_t i = 0; i < addresses.size(); ++i) {
            SourceAnswer& answer = found[i];
            if (!answer.Found()) {
                if (MapFile* map = file.Map()) {
                    SourceLine nearest;
                    nearest.function = map->Nearest(addresses[i] - file.ImageBase(), file.Image());
                    if (!nearest.function.empty()) answer.frames.push_back(nearest);
                }
            }
            file.answers[addresses[i]] = answer;
        }
    }
    bool any = false;
    for (size_t i = 0; i < targets.size(); ++i) {
        if (va[i] == 0) continue;
        const SourceAnswer& answer = file.answers[va[i]];
        targets[i]->sources = answer.frames;
        for (size_t k = 0; k < answer.frames.size(); ++k) {
            const SourceLine& frame = answer.frames[k];
            std::string line = std::string(k == 0 ? kSourcePrefix : kInlinedIntoPrefix) + frame.function;
            if (!frame.file.empty()) line += " (" + frame.file + ":" + std::to_string(frame.line) + ")";
            if (k == 0 && !choice.checked) line += " (build not checked)";
            targets[i]->lines.push_back(line);
            any = true;
        }
    }
    return any;
}

namespace {

// A report made for a call of abort: its first frame is the return address of that call.
// A cut Cause section still leaves the code the abort road reports.
bool IsAbortReport(const Report& report) {
    if (report.parsed.hasCause) return report.parsed.cause == "abort() was called";
    for (const CutLine& cut : report.parsed.cuts) {
        if (cut.section == "cause") return report.hasSummary && report.summary.code == kStatusFatalAppExit;
    }
    return false;
}

}  // namespace

Annotations Symbolizer::Annotate(const Report& report) {
    // 1. The lines to annotate: frames, scan lines and the other threads' lines. Every address
    // but a fault's own is a return address.
    const bool abortReport = IsAbortReport(report);
    std::vector<Target> targets;
    for (const auto* walk : {&report.parsed.frames, &report.parsed.fallbackFrames}) {
        for (size_t i = 0; i < walk->size(); ++i) {
            const StackFrame& f = (*walk)[i];
            if (f.section != 0)
                targets.push_back(
                    {f.filename, f.section, f.offset, i > 0 || abortReport, f.logicalAddressLine, {}, {}});
        }
    }
    // The throw place is the return address of the call to the throw.
    if (report.parsed.hasThrownAt) {
        const ScanLine& s = report.parsed.thrownAt;
        targets.push_back({s.module, s.section, s.offset, true, s.place, {}, {}});
    }
    for (const ScanLine& s : report.parsed.scan.lines)
        targets.push_back({s.module, s.section, s.offset, true, s.place, {}, {}});
    // The EIP line is where the thread stands, not a return address.
    for (const ThreadEntry& thread : report.parsed.threads.threads) {
        if (thread.hasEipLine) {
            const ScanLine& s = thread.eipLine;
            targets.push_back({s.module, s.section, s.offset, false, s.place, {}, {}});
        }
        for (const ScanLine& s : thread.scan.lines)
            targets.push_back({s.module, s.section, s.offset, true, s.place, {}, {}});
    }
    // The fault's own place, for the signature of a report whose walk names no frame.
    const ReportSummary& summary = report.summary;
    if (report.hasSummary) {
        const uint32_t section = static_cast<uint32_t>(std::strtoul(summary.section.c_str(), nullptr, 16));
        if (section != 0)
            targets.push_back({summary.module, section, summary.offset, false, kFaultPlace, {}, {}});
    }
    // 2. One choice of file per module of the report, then all its addresses at once.
    std::map<std::string, std::vector<Target*>> byModule;
    for (Target& t : targets) byModule[FoldCase(t.module)].push_back(&t);
    for (auto& [folded, moduleTargets] : byModule) {
        // Once a module had symbols in a report, it is not named for lacking them in a later one.
        const std::string noSymbols = "none " + std::string(FileNameOf(folded));
        if (Resolve(Choose(report, moduleTargets[0]->module), moduleTargets)) {
            symbolized_ = true;
            said_.insert(noSymbols);
        } else if (said_.insert(noSymbols).second) {
            err_("zke: no symbols for " + std::string(FileNameOf(moduleTargets[0]->module)) + "\n");
        }
    }
    // 3. The lines found, by their places in the report.
    Annotations annotations;
    for (Target& t : targets) {
        if (t.place.begin == kFaultPlace.begin && t.place.end == kFaultPlace.end) {
            if (!t.sources.empty()) annotations.push_back({t.place, {}, std::move(t.sources)});
        } else if (!t.lines.empty()) {
            annotations.push_back({t.place, std::move(t.lines), std::move(t.sources)});
        }
    }
    std::sort(annotations.begin(), annotations.end(),
              [](const Annotation& a, const Annotation& b) { return a.place.begin < b.place.begin; });
    return annotations;
}

void WriteAnnotated(std::string_view text, const Annotations& annotations, const TextSink& out) {
    size_t at = 0;
    for (const Annotation& annotation : annotations) {
        if (annotation.place.end < at || annotation.place.end > text.size()) continue;
        out(text.substr(at, annotation.place.end - at));
        at = annotation.place.end;
        for (const std::string& line : annotation.lines) out(line + "\r\n");
    }
    out(text.substr(at));
}

}  // namespace zkexhand
