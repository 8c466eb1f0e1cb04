// Seeded mutation run over module files: every variant (bytes flipped, words overwritten,
// the file cut short, pieces spliced in) goes through the file views, the export lookup,
// the resource walk and the version reader. A variant lies in a buffer of exactly its size
// with nothing readable behind it (AddressSanitizer natively, a PAGE_NOACCESS page on
// Windows), so any read outside the view ends the run.
//
//   ImageMutation [--variants N] [--seconds S] [--seed X] [--files-every K] module...
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/CrashHeap.h"
#include "image/CoffSymbols.h"
#include "image/PeImage.h"
#include "image/ReadModuleVersion.h"
#include "image/ResourceDirectory.h"
#include "image/VersionInfo.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

using namespace zkexhand;

namespace {

// Loads the seed modules once, then repeats one round per variant: Mutate makes a damaged copy of
// a randomly chosen seed, FencedBuffer holds it, and Exercise queries it through a PeImage and
// checks the answers. A broken contract ends in Fail with the variant's number, while Stats only
// counts how far the variants got. One Random feeds both the mutations and the probes, so an added
// or removed draw changes the variants that follow it. Repeating a run therefore takes the same
// seed, the same modules in the same order and the same sequence of checks.
struct Options {
    uint64_t seed = 0x5EED2026;
    long variants = 6000;
    double seconds = 90;
    // Used as a divisor in main, so ParseOptions refuses 0 and negative values.
    long filesEvery = 16;
    std::vector<std::string> modules;
};

// Counts views rather than variants in several fields: on Windows one variant goes through
// Exercise twice and can raise peHeaders by two. memoryViews stays 0 elsewhere.
struct Stats {
    long variants = 0, peHeaders = 0, exportsFound = 0, resourceRoots = 0, dataEntries = 0,
         versionRecords = 0, fileReads = 0, fileRecords = 0, memoryViews = 0, coffNames = 0;
};

// A 64-bit xorshift generator: the whole sequence follows from the seed, which is what makes a
// reported variant repeatable.
class Random {
  public:
    // A state of 0 would stay 0 under shifts and xors, so seed 0 is replaced by 1.
    explicit Random(uint64_t seed) : state_(seed ? seed : 1) {}
    uint64_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    // The result lies in 0 to bound - 1. A bound of 0 gives 0 without dividing and without
    // advancing the state.
    uint32_t Below(uint32_t bound) { return bound == 0 ? 0 : static_cast<uint32_t>(Next() % bound); }

  private:
    uint64_t state_;
};

// Exit code 1 means a broken contract; main uses 2 for bad arguments or an unreadable module.
[[noreturn]] void Fail(const char* what, long variant) {
    std::fprintf(stderr, "ImageMutation: variant %ld: %s\n", variant, what);
    std::exit(1);
}

// A buffer whose last byte is followed by memory that cannot be read.
class FencedBuffer {
  public:
    // Mutations never lengthen a module, so the largest seed's size is enough.
    explicit FencedBuffer([[maybe_unused]] size_t capacity) {
#ifdef _WIN32
        // Rounds up to whole pages and adds one more as the fence: a capacity of 0x1801 gives 2
        // data pages, so 3 pages are reserved and the third becomes unreadable.
        const size_t pages = (capacity + 0xFFF) / 0x1000;
        region_ = static_cast<unsigned char*>(
            VirtualAlloc(nullptr, (pages + 1) * 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old;
        VirtualProtect(region_ + pages * 0x1000, 0x1000, PAGE_NOACCESS, &old);
        end_ = region_ + pages * 0x1000;
#endif
    }
    ~FencedBuffer() {
#ifdef _WIN32
        VirtualFree(region_, 0, MEM_RELEASE);
#else
        std::free(block_);
#endif
    }
    // The returned pointer is good only until the next call, which overwrites or frees the block.
    // The caller must drop every view of the previous variant first.
    unsigned char* Place(const std::vector<uint8_t>& bytes) {
#ifdef _WIN32
        // Aligned to the end, not the start, so that the variant's last byte touches the no-access
        // page. The start address therefore has whatever alignment the size leaves.
        unsigned char* at = end_ - bytes.size();
#else
        std::free(block_);
        // The allocation matches the variant's size so that AddressSanitizer's guard zone begins
        // right behind it. An empty variant still asks for 1 byte, because malloc(0) may return
        // null.
        block_ = static_cast<unsigned char*>(std::malloc(bytes.size() == 0 ? 1 : bytes.size()));
        unsigned char* at = block_;
#endif
        if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
        return at;
    }

  private:
#ifdef _WIN32
    unsigned char* region_ = nullptr;
    unsigned char* end_ = nullptr;
#else
    unsigned char* block_ = nullptr;
#endif
};

// Where mutations do the most: the headers, the export directory, the resource tree.
struct Focus {
    uint32_t start, length;
};

// Works on the undamaged seed. The first area is always present, so MutationOffset can pick from
// the list without checking for an empty one; the two directories are added only when the image
// has them.
std::vector<Focus> FocusOf(const std::vector<uint8_t>& bytes) {
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    std::vector<Focus> focus{{0, size < 0x1000 ? size : 0x1000}};
    const PeImage image(bytes.data(), size);
    for (uint32_t index : {kImageDirectoryEntryExport, kImageDirectoryEntryResource}) {
        const unsigned char* at = image.DataDirectory(index);
        uint32_t offset = 0;
        // Asks for 0 bytes because only the directory's start matters here; the area is then
        // capped by what is left of the file. With a size of 0x9000 and a directory at 0x8000,
        // room is 0x1000 and the whole rest is taken.
        if (at != nullptr && image.Contains(at, 0, &offset)) {
            const uint32_t room = size - offset;
            focus.push_back({offset, room < 0x2000 ? room : 0x2000});
        }
    }
    return focus;
}

// bytes stay unchanged for the whole run, since Mutate works on a copy and splices from these
// originals. The offsets in focus refer to them.
struct Seed {
    std::string path;
    std::vector<uint8_t> bytes;
    std::vector<Focus> focus;
};

// Three draws in four aim at a focus area, the rest at the whole variant. size must not be 0 if
// the result is to be a valid index.
uint32_t MutationOffset(Random& random, const Seed& seed, uint32_t size) {
    if (random.Below(4) != 0) {
        const Focus& f = seed.focus[random.Below(static_cast<uint32_t>(seed.focus.size()))];
        const uint32_t at = f.start + random.Below(f.length);
        // The areas were measured on the full seed, so after an earlier step cut the variant short
        // an offset may lie past its end; the uniform draw below then replaces it.
        if (at < size) return at;
    }
    return random.Below(size);
}

// Applies 1 to 4 steps on top of each other. Of ten draws, three flip bits, three write a word,
// one fills a run, one cuts and two splice.
std::vector<uint8_t> Mutate(Random& random, const std::vector<Seed>& seeds, const Seed& seed) {
    // The Below(9) that picks from this table must match its number of entries; an added value is
    // not drawn until that bound is raised.
    static const uint32_t kValues[] = {0,      1,      0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                       0xFFFF, 0x8000, 0x10,       0x1000};
    std::vector<uint8_t> bytes = seed.bytes;
    const uint32_t steps = 1 + random.Below(4);
    // A cut can leave nothing, and the later steps need at least one byte to index, so the loop
    // stops there.
    for (uint32_t step = 0; step < steps && !bytes.empty(); ++step) {
        const uint32_t size = static_cast<uint32_t>(bytes.size());
        const uint32_t at = MutationOffset(random, seed, size);
        switch (random.Below(10)) {
            case 0:
            case 1:
            case 2:  // flip a few bits
                // Makes 1 to 8 flips, each at an offset of its own; two that hit the same bit
                // cancel out.
                for (uint32_t i = 1 + random.Below(8); i > 0; --i) {
                    bytes[MutationOffset(random, seed, size)] ^= static_cast<uint8_t>(1u << random.Below(8));
                }
                break;
            case 3:
            case 4:
            case 5: {  // a word or a double word of a telling value
                uint32_t value =
                    random.Below(2) ? kValues[random.Below(9)] : static_cast<uint32_t>(random.Next());
                // One time in four the value is replaced by one at or just below the variant's
                // size, to test end-of-file comparisons: a size of 0x5000 gives 0x4FF9 to 0x5000.
                if (random.Below(4) == 0) value = size - random.Below(8);
                const uint32_t width = random.Below(2) ? 4 : 2;
                if (at <= size - width) std::memcpy(&bytes[at], &value, width);
                break;
            }
            case 6: {  // byte runs overwritten
                const uint32_t length = 1 + random.Below(64);
                const uint8_t fill = static_cast<uint8_t>(random.Below(2) ? 0xFF : random.Next());
                for (uint32_t i = 0; i < length && at + i < size; ++i) bytes[at + i] = fill;
                break;
            }
            case 7:  // cut short
                bytes.resize(random.Below(3) == 0 ? random.Below(0x400) : at);
                break;
            default: {  // a piece of this or another module spliced in
                // The source may be the same module. Its bytes overwrite rather than insert, so
                // whatever lies behind the piece keeps its offset. Below needs a source that is
                // not empty, which ReadFile guarantees.
                const Seed& other = seeds[random.Below(static_cast<uint32_t>(seeds.size()))];
                const uint32_t from = random.Below(static_cast<uint32_t>(other.bytes.size()));
                const uint32_t length = 1 + random.Below(0x200);
                for (uint32_t i = 0; i < length && at + i < size && from + i < other.bytes.size(); ++i) {
                    bytes[at + i] = other.bytes[from + i];
                }
                break;
            }
        }
    }
    return bytes;
}

// Null passes, as it is the accepted answer for "not there"; any other pointer must have length
// bytes inside the view.
void CheckInside(const ImageView& view, const void* at, uint32_t length, const char* what, long variant) {
    if (at != nullptr && !view.Contains(at, length)) Fail(what, variant);
}

// The addresses reach up to 0xFF bytes past the view, so lookups from outside it are tried too. A
// failed lookup must leave both outputs null, and a found entry must lie strictly below the
// address.
void ExerciseExports(const PeImage& image, Random& random, Stats& stats, long variant) {
    for (int probe = 0; probe < 6; ++probe) {
        const uintptr_t address =
            reinterpret_cast<uintptr_t>(image.Base()) + random.Below(image.Size() + 0x100);
        const char* name = nullptr;
        const void* entry = nullptr;
        if (!image.FindNearestExport(address, &name, &entry)) {
            if (name != nullptr || entry != nullptr) Fail("outputs set on failure", variant);
            continue;
        }
        ++stats.exportsFound;
        CheckInside(image, entry, 1, "export entry outside the view", variant);
        uint32_t offset = 0;
        // Checking the name's first byte also yields its offset, which TextLength needs; the order
        // of the two conditions matters.
        if (!image.Contains(name, 1, &offset) || image.TextLength(offset, 0x10000) < 0) {
            Fail("export name outside the view", variant);
        }
        if (reinterpret_cast<uintptr_t>(entry) >= address) Fail("export not below the address", variant);
    }
}

// The COFF symbol table's nearest names below random addresses: a name is terminated inside
// its buffer and lies below the address.
void ExerciseCoffSymbols(const PeImage& image, Random& random, Stats& stats, long variant) {
    for (int probe = 0; probe < 6; ++probe) {
        // SizeOfImage comes from the variant itself, so the range may have little to do with the
        // real size. Reading it needs valid headers, which Exercise has checked before calling.
        const uint32_t rva = random.Below(image.OptionalHeader().SizeOfImage + 0x100);
        char name[64];
        // Without this fill a stray zero already in the buffer could pass for the terminator that
        // the lookup has to write.
        std::memset(name, 'x', sizeof(name));
        uint32_t distance = 0;
        if (!FindNearestCoffSymbol(image, rva, name, sizeof(name), &distance)) continue;
        ++stats.coffNames;
        if (std::memchr(name, '\0', sizeof(name)) == nullptr || name[0] == '\0')
            Fail("COFF name not terminated", variant);
        // The symbol's address is rva - distance: 0x1234 with a distance of 0x34 means 0x1200. A
        // distance above rva would put the symbol below address 0.
        if (distance > rva) Fail("COFF symbol above the address", variant);
    }
}

// Every type directory's data entries; the blocks under type 16 go through the version parser.
void ExerciseResources(const PeImage& image, Stats& stats, long variant) {
    const ResourceRoot root(image);
    if (!root.IsLoaded()) return;
    ++stats.resourceRoots;
    PeResourceDirectoryEntry versionEntry;
    uint32_t versionIndex = 0;
    // versionIndex means something only when this returns true. It starts at 0, so the loop must
    // test hasVersion first or it could mistake subdirectory 0 for the version type.
    const bool hasVersion = root.FindIdEntry(kResourceTypeVersion, &versionEntry, &versionIndex);
    for (ResourceSubdirectory* type = root.NextSubdirectory(nullptr); type != nullptr;
         type = root.NextSubdirectory(type)) {
        for (ResourceDataEntry* e = type->NextDataEntry(nullptr); e != nullptr; e = type->NextDataEntry(e)) {
            ++stats.dataEntries;
            CheckInside(image, e->DataPointer(), e->Size(), "resource data outside the view", variant);
            if (hasVersion && type->Index() == versionIndex) {
                // The result may be null for a block that is not accepted, hence the null tests;
                // the record is released in either case, once per block.
                VersionRecord* record = ParseVersionBlock(e->DataPointer(), e->Size());
                if (record != nullptr && record->HasFixedInfo()) ++stats.versionRecords;
                if (record != nullptr && record->StringCount() % 2 != 0) Fail("odd string count", variant);
                ReleaseVersionRecord(record);
            }
        }
    }
}

void Exercise(const PeImage& image, Random& random, Stats& stats, long variant) {
    // Runs one index past the last directory, and before the header check, so the lookup is also
    // tried with an index out of range and on views without usable headers.
    for (uint32_t i = 0; i <= kImageNumberOfDirectoryEntries; ++i) {
        CheckInside(image, image.DataDirectory(i), 1, "data directory outside the view", variant);
    }
    // Everything below relies on the headers. Returning here also skips the random draws of the
    // probes, so the next variant depends on this outcome.
    if (image.NtHeaders() == nullptr) return;
    ++stats.peHeaders;
    for (int i = 0; i < 8; ++i) {
        CheckInside(image, image.RvaToPointer(static_cast<uint32_t>(random.Next())), 1,
                    "RVA outside the view", variant);
    }
    ExerciseExports(image, random, stats, variant);
    ExerciseResources(image, stats, variant);
    ExerciseCoffSymbols(image, random, stats, variant);
}

// Takes the path that opens a module by name. Nothing is compared here; the call only has to
// survive the bytes. If the scratch file cannot be created the variant is passed over and
// fileReads does not rise.
void ReadAsFile(const std::vector<uint8_t>& bytes, const std::string& path, Stats& stats) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return;
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    // A new cache for each call keeps results from carrying over between variants, which all use
    // the same path.
    VersionCache cache;
    VersionRecord* record = nullptr;
    ++stats.fileReads;
    if (ReadModuleVersion(path.c_str(), &record, cache)) ++stats.fileRecords;
    ReleaseVersionRecord(record);
    cache.ReleaseAll();
    std::remove(path.c_str());
}

// An empty file counts as a failure, so every seed has at least one byte; the splice in Mutate
// depends on that.
bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    uint8_t chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0)
        bytes->insert(bytes->end(), chunk, chunk + got);
    std::fclose(file);
    return !bytes->empty();
}

// An option given as the last argument has no value and is taken for a module path. Integers are
// parsed with base 0, so 0x forms work, as in --seed 0x10 for 16.
bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 < argc && arg == "--variants")
            options->variants = std::strtol(argv[++i], nullptr, 0);
        else if (i + 1 < argc && arg == "--seconds")
            options->seconds = std::strtod(argv[++i], nullptr);
        else if (i + 1 < argc && arg == "--seed")
            options->seed = std::strtoull(argv[++i], nullptr, 0);
        else if (i + 1 < argc && arg == "--files-every")
            options->filesEvery = std::strtol(argv[++i], nullptr, 0);
        else
            options->modules.push_back(arg);
    }
    return !options->modules.empty() && options->filesEvery > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options) || !CrashHeapCreate()) {
        std::fprintf(stderr, "usage: ImageMutation [--variants N] [--seconds S] [--seed X] module...\n");
        return 2;
    }
    std::vector<Seed> seeds;
    size_t largest = 0;
    for (const std::string& path : options.modules) {
        Seed seed{path, {}, {}};
        if (!ReadFile(path, &seed.bytes)) {
            std::fprintf(stderr, "ImageMutation: cannot read %s\n", path.c_str());
            return 2;
        }
        seed.focus = FocusOf(seed.bytes);
        // Sizes the fenced buffer, which is allocated once for all seeds.
        largest = seed.bytes.size() > largest ? seed.bytes.size() : largest;
        seeds.push_back(std::move(seed));
    }
    FencedBuffer buffer(largest);
    Random random(options.seed);
    Stats stats;
    // The seed is part of the name, so runs with different seeds can share a working directory.
    // The default seed gives ZkeMutation1592598566.dll.
    const std::string scratch = "ZkeMutation" + std::to_string(options.seed) + ".dll";
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    // Whichever limit is reached first ends the run. The time is taken after each variant, so the
    // last one may overrun; a shorter run tries the same variants, only fewer of them.
    for (long variant = 0; variant < options.variants && elapsed < options.seconds; ++variant) {
        const Seed& seed = seeds[random.Below(static_cast<uint32_t>(seeds.size()))];
        const std::vector<uint8_t> bytes = Mutate(random, seeds, seed);
        const unsigned char* at = buffer.Place(bytes);
        {
            const PeImage image(at, static_cast<uint32_t>(bytes.size()));
            Exercise(image, random, stats, variant);
        }
#ifdef _WIN32
        // The same bytes as if loaded: guarded reads, a SizeOfImage the variant chose.
        if (!bytes.empty()) {
            // An empty variant is left out because its pointer would be the start of the no-access
            // page.
            const PeImage memory(static_cast<const void*>(at));
            if (memory.NtHeaders() != nullptr) ++stats.memoryViews;
            Exercise(memory, random, stats, variant);
        }
#endif
        // Variant 0 is always included; with the default of 16, a full run of 6000 variants writes
        // 375 files.
        if (variant % options.filesEvery == 0) ReadAsFile(bytes, scratch, stats);
        ++stats.variants;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // These counts show how deep the variants reached into the parsers; they do not affect the
    // exit code.
    std::printf(
        "seed 0x%llX, %zu modules: %ld variants in %.1f s; PE headers %ld, memory views %ld, exports found "
        "%ld, "
        "resource roots %ld, data entries %ld, version records %ld, file reads %ld (with a record %ld), COFF "
        "names %ld\n",
        static_cast<unsigned long long>(options.seed), seeds.size(), stats.variants, elapsed, stats.peHeaders,
        stats.memoryViews, stats.exportsFound, stats.resourceRoots, stats.dataEntries, stats.versionRecords,
        stats.fileReads, stats.fileRecords, stats.coffNames);
    return 0;
}
