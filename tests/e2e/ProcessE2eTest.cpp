/*
 * Each test here starts a host program that crashes under a named scenario, then checks the
 * threads, modules and system sections of the report it leaves. Expected values come from a second
 * source where there is one: the module files' own headers, figures measured by the host, or
 * answers the test gets from the system. RunProcessHost does the running and parsing, and the
 * helpers after it search the parsed report or read a file from disk. The log is named after the
 * scenario and removed before the run, so tests that share a scenario must not run at the same
 * time.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "E2eHarness.h"
#include "reader/ReportReader.h"

using namespace zkexhand;

// The sections that describe the whole process, from ProcessHost's scenarios.

namespace {

// cutsAllowed: sections may end at a cut line (IMAGEHLP itself can fault while other threads
// start and end, or in a process the host damaged).
bool RunProcessHost(const std::string& scenario, Report* crash, bool cutsAllowed = false,
                    const std::string& program = "ProcessHost.exe") {
    // The scenario alone names the log, whichever program runs. "threads" gives "Process-threads",
    // which the command line test expects word for word.
    const std::string app = "Process-" + scenario;
    RemoveLog(app);
    const HostRun run = RunHost(program, scenario + " " + app);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, kCrashExitCode);
    std::vector<Report> reports;
    std::string error;
    // Both early exits record a failure and return false, so the caller's ASSERT_TRUE ends the
    // test before it reads a report that was not filled in.
    if (!ReadReports(ReadWholeFile(LogPathOf(app)), &reports, &error)) {
        ADD_FAILURE() << error;
        return false;
    }
    if (reports.size() != 1) {
        ADD_FAILURE() << reports.size() << " reports";
        return false;
    }
    *crash = reports[0];
    EXPECT_TRUE(cutsAllowed || crash->parsed.cuts.empty());
    EXPECT_TRUE(crash->parsed.threads.present);
    EXPECT_TRUE(crash->parsed.hasModules);
    EXPECT_TRUE(crash->parsed.system.present);
    // A missing system section is what stops the caller here. Missing threads or modules mark the
    // test as failed but let it go on, so a caller may still meet empty lists.
    return crash->parsed.system.present;
}

// What a module file's own headers say, read here with the platform's structures.
struct FileIds {
    // Stays false when the file is too short for its headers. Empty debugId and pdb with read set
    // are a valid result: the file has no CodeView record that could be used.
    bool read = false;
    uint32_t imageBase = 0;
    std::string codeId, debugId, pdb;
};

FileIds ReadFileIds(const std::string& path) {
    FileIds ids;
    const std::string bytes = ReadWholeFile(path);
    if (bytes.size() < sizeof(IMAGE_DOS_HEADER)) return ids;
    IMAGE_DOS_HEADER dos;
    std::memcpy(&dos, bytes.data(), sizeof(dos));
    IMAGE_NT_HEADERS32 nt;
    if (static_cast<size_t>(dos.e_lfanew) + sizeof(nt) > bytes.size()) return ids;
    std::memcpy(&nt, bytes.data() + dos.e_lfanew, sizeof(nt));
    char text[64];
    // The stamp is padded to eight upper-case digits and the size follows unpadded in lower case:
    // stamp 0x5F3A1B2C and size 0x2A000 give "5F3A1B2C2a000". The report's text is compared
    // exactly, so the case matters.
    std::snprintf(text, sizeof(text), "%08lX%lx", nt.FileHeader.TimeDateStamp, nt.OptionalHeader.SizeOfImage);
    ids.codeId = text;
    ids.imageBase = nt.OptionalHeader.ImageBase;
    ids.read = true;
    const IMAGE_DATA_DIRECTORY debug = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
    // The section table follows the optional header, whose length the file header states. With
    // e_lfanew 0x80 and an optional header of 0xE0 bytes it starts at 0x80 + 0x18 + 0xE0 = 0x178.
    const size_t sections =
        dos.e_lfanew + offsetof(IMAGE_NT_HEADERS32, OptionalHeader) + nt.FileHeader.SizeOfOptionalHeader;
    // The debug directory is given as an address in the loaded image, while bytes holds the file's
    // layout, so the section containing it has to be found first. An address of zero means there
    // is no directory, and the loop does not run.
    for (size_t i = 0; i < nt.FileHeader.NumberOfSections && debug.VirtualAddress != 0; ++i) {
        IMAGE_SECTION_HEADER section;
        std::memcpy(&section, bytes.data() + sections + i * sizeof(section), sizeof(section));
        if (debug.VirtualAddress < section.VirtualAddress ||
            debug.VirtualAddress >= section.VirtualAddress + section.SizeOfRawData)
            continue;
        IMAGE_DEBUG_DIRECTORY entry;
        // Translates the address to a file offset: a directory at 0x5010 in a section loaded at
        // 0x5000 and stored at 0x3400 is read from 0x3410. Only the directory's first entry is
        // looked at.
        std::memcpy(&entry,
                    bytes.data() + section.PointerToRawData + (debug.VirtualAddress - section.VirtualAddress),
                    sizeof(entry));
        // The 24 bytes are the record's fixed part: 4 of signature, 16 of GUID and 4 of age, with
        // the PDB name after them. PointerToRawData is already a file offset and needs no
        // translation.
        if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry.PointerToRawData + 24 > bytes.size()) break;
        const char* record = bytes.data() + entry.PointerToRawData;
        if (std::memcmp(record, "RSDS", 4) != 0) break;
        GUID guid;
        DWORD age;
        std::memcpy(&guid, record + 4, sizeof(guid));
        std::memcpy(&age, record + 20, sizeof(age));
        // The GUID takes 32 fixed-width digits and the age follows in hex without padding, so age
        // 1 adds "1" and age 26 adds "1A".
        std::snprintf(text, sizeof(text), "%08lX%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X%lX", guid.Data1,
                      guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                      guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7], age);
        ids.debugId = text;
        // A record with an empty name leaves pdb empty while debugId is set, which is what the
        // test expects of ProcessLibA.dll.
        ids.pdb = std::string(record + 24, strnlen(record + 24, entry.SizeOfData - 24));
        break;
    }
    return ids;
}

// The added backslash makes the whole file name match, so "LibA.dll" does not find
// "ProcessLibA.dll". The result points into body.modules and lasts only as long as that list is
// unchanged; it is null when nothing matches.
const ModuleEntry* FindModule(const ReportBody& body, const std::string& fileName) {
    for (const ModuleEntry& module : body.modules) {
        if (EndsWithNoCase(module.path, "\\" + fileName)) return &module;
    }
    return nullptr;
}

// Every name the thread's lines give, the EIP line's first.
std::vector<std::string> NamesOf(const ThreadEntry& thread) {
    std::vector<std::string> names;
    if (thread.hasEipLine && thread.eipLine.hasName) names.push_back(thread.eipLine.name);
    for (const ScanLine& line : thread.scan.lines) {
        if (line.hasName) names.push_back(line.name);
    }
    return names;
}

// The count starts again for each thread, so matches in different threads are not added together.
// Names must be equal in full, but their order in the stack is not checked.
bool AnyThreadNames(const ThreadsSection& threads, const std::vector<std::string>& wanted) {
    for (const ThreadEntry& thread : threads.threads) {
        const std::vector<std::string> names = NamesOf(thread);
        size_t found = 0;
        for (const std::string& want : wanted) {
            for (const std::string& name : names) found += name == want ? 1 : 0;
        }
        if (found >= wanted.size()) return true;
    }
    return false;
}

}  // namespace

TEST(ProcessSections, ThreadsNameWhereEachParkedThreadStands) {
    Report crash;
    ASSERT_TRUE(RunProcessHost("threads", &crash));
    const ThreadsSection& threads = crash.parsed.threads;
    // The four, and nothing of the crashing thread or the reporter's own.
    ASSERT_GE(threads.threads.size(), 4u);
    EXPECT_EQ(threads.moreThreads, 0u);
    const std::vector<std::vector<std::string>> parked = {
        {"ParkedInWait"}, {"SleepInner", "SleepMiddle", "SleepOuter", "ParkedInSleep"}, {"Spinning"}};
    for (const std::vector<std::string>& names : parked) {
        SCOPED_TRACE(names[0]);
        EXPECT_TRUE(AnyThreadNames(threads, names));
    }
    size_t withContext = 0;
    for (const ThreadEntry& thread : threads.threads) {
        withContext += thread.hasContext ? 1 : 0;
        // The EIP line and the scan share one limit of 32 lines: a thread with an EIP line may
        // have at most 31 scan lines.
        EXPECT_LE(thread.scan.lines.size() + (thread.hasEipLine ? 1 : 0), 32u);
        for (const std::string& name : NamesOf(thread)) {
            EXPECT_EQ(name.find("Watch"), std::string::npos) << "the watchdog is listed";
            EXPECT_EQ(name.find("WriteViolation"), std::string::npos) << "the crashing thread is listed";
        }
    }
    EXPECT_GE(withContext, 4u);  // the just started one too
}

TEST(ProcessSections, ModulesAgreeWithTheFilesHeaders) {
    Report crash;
    ASSERT_TRUE(RunProcessHost("threads", &crash));
    const ReportBody& body = crash.parsed;
    // Strictly rising bases also rule out a module listed twice.
    for (size_t i = 1; i < body.modules.size(); ++i)
        EXPECT_GT(body.modules[i].base, body.modules[i - 1].base);
    struct Expected {
        const char* file;
        bool named;  // the CodeView record names a PDB
        const char* version;
    };
    const Expected expected[] = {
        {"ProcessHost.exe", false, ""}, {"ProcessLibA.dll", false, "4.3.2.1"}, {"ProcessLibB.dll", false, ""},
        {"ProcessLibC.dll", false, ""}, {"ProcessPdb.dll", true, ""},          {"ZKExHand.dll", false, ""},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.file);
        const ModuleEntry* module = FindModule(body, e.file);
        ASSERT_NE(module, nullptr);
        const FileIds file = ReadFileIds(ProgramFolder() + e.file);
        ASSERT_TRUE(file.read);
        EXPECT_TRUE(module->headersRead);
        EXPECT_EQ(module->codeId, file.codeId);
        EXPECT_EQ(module->debugId, file.debugId);
        EXPECT_EQ(module->pdb, file.pdb);
        EXPECT_EQ(module->pdb.empty(), !e.named);
        EXPECT_EQ(module->version, e.version);
        // C must sit away from the base its file prefers and A exactly on it, so the pair shows
        // that the report gives the address really used and not the one in the header.
        if (std::strcmp(e.file, "ProcessLibC.dll") == 0) {
            EXPECT_NE(module->base, file.imageBase) << "C was not moved";
        } else if (std::strcmp(e.file, "ProcessLibA.dll") == 0) {
            EXPECT_EQ(module->base, file.imageBase);
        }
    }
    // ld's build id is a record without a PDB name; lld-link's names it.
    EXPECT_FALSE(FindModule(body, "ProcessLibA.dll")->debugId.empty());
    // These lookups are used without a null check because the loop above ends the test if one of
    // the modules is missing.
    EXPECT_FALSE(FindModule(body, "ProcessLibB.dll")->debugId.empty());
    EXPECT_EQ(FindModule(body, "ProcessPdb.dll")->pdb, "ProcessPdb.pdb");
}

TEST(ProcessSections, SystemNamesTheProcessAndItsCodePage) {
    Report crash;
    ASSERT_TRUE(RunProcessHost("threads", &crash));
    const SystemSection& system = crash.parsed.system;
    EXPECT_TRUE(system.hasCodePage);
    // The test asks for its own code page, so this relies on the host running with the same one.
    EXPECT_EQ(system.codePage, GetACP());
    using WineVersionFn = const char*(__cdecl*)();
    // Wine's ntdll exports this function. On Windows the lookup gives null and the version check
    // is skipped.
    const auto wineVersion = reinterpret_cast<WineVersionFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version")));
    if (wineVersion != nullptr) {
        EXPECT_NE(system.windows.find(" (Wine " + std::string(wineVersion()) + ")"), std::string::npos)
            << system.windows;
    }
    ASSERT_NE(system.Find("Command line"), nullptr);
    EXPECT_EQ(*system.Find("Command line"),
              "\"" + ProgramFolder() + "ProcessHost.exe\" threads Process-threads");
    // Only the presence of these lines is checked, since their values differ between machines and
    // runs.
    for (const char* name : {"Processor", "Process", "Address space", "Commit", "Physical memory"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(system.Find(name), nullptr);
    }
}

TEST(ProcessSections, AddressSpaceFiguresAgreeWithTheHostsOwnMeasure) {
    Report crash;
    ASSERT_TRUE(RunProcessHost("low-memory", &crash));
    unsigned long long freeMiB = 0, totalMiB = 0, largestKiB = 0;
    const std::string measured = ReadWholeFile(ProgramFolder() + "Process-low-memory.measured");
    ASSERT_EQ(std::sscanf(measured.c_str(), "%llu %llu %llu", &freeMiB, &totalMiB, &largestKiB), 3)
        << measured;
    const SystemSection& system = crash.parsed.system;
    ASSERT_TRUE(system.hasAddressSpace);
    // Confirms that the host really had little address space left when it measured; otherwise the
    // comparison would say nothing about low memory.
    EXPECT_LT(freeMiB, 64u);
    EXPECT_NEAR(static_cast<double>(system.freeMiB), static_cast<double>(freeMiB), 1.0);
    EXPECT_NEAR(static_cast<double>(system.totalMiB), static_cast<double>(totalMiB), 1.0);
    // This figure is in KiB, so 1024 allows the same 1 MiB of drift as the two lines above.
    EXPECT_NEAR(static_cast<double>(system.largestFreeKiB), static_cast<double>(largestKiB), 1024.0);
}

TEST(ProcessSections, AHundredThreadsListSixtyFourAndCountTheRest) {
    Report crash;
    ASSERT_TRUE(RunProcessHost("hundred-threads", &crash));
    EXPECT_EQ(crash.parsed.threads.threads.size(), 64u);
    // 64 listed and 36 counted make the hundred; more are accepted because the process may have
    // other threads.
    EXPECT_GE(crash.parsed.threads.moreThreads, 36u);
    EXPECT_FALSE(crash.parsed.modules.empty());
}

// A host whose own headers are made unreadable before the fault: its module line has the ids
// of its file's header, and the other modules keep theirs.
TEST(ProcessSections, UnreadableHeadersAreReadFromTheFile) {
    Report crash;
    ASSERT_TRUE(RunProcessHost("hidden-headers", &crash, true, "CrashHost.exe"));
    const ReportBody& body = crash.parsed;
    const ModuleEntry* host = FindModule(body, "CrashHost.exe");
    ASSERT_NE(host, nullptr);
    EXPECT_TRUE(host->headersRead);
    // The size only has to be present; the ids are not compared with the file in this test.
    EXPECT_NE(host->size, 0u);
    const ModuleEntry* reporter = FindModule(body, "ZKExHand.dll");
    ASSERT_NE(reporter, nullptr);
    EXPECT_TRUE(reporter->headersRead);
    EXPECT_TRUE(body.system.present);
}

// A heap overrun before the fault breaks the loader's list of modules, which names them: each
// module keeps its ids and gets its name from the mapped file.
TEST(ProcessSections, ABrokenLoaderListCostsNoModuleItsLine) {
    Report crash;
    ASSERT_TRUE(RunProcessHost("heap-overrun", &crash, true, "CrashHost.exe"));
    const ReportBody& body = crash.parsed;
    ASSERT_NE(FindModule(body, "ntdll.dll"), nullptr);
    ASSERT_NE(FindModule(body, "ZKExHand.dll"), nullptr);
    for (const ModuleEntry& module : body.modules) {
        SCOPED_TRACE(module.path);
        EXPECT_TRUE(module.headersRead);
        EXPECT_EQ(module.path.find("(no file name)"), std::string::npos);
    }
    // Other sections may be cut in this damaged process, but not the modules.
    for (const CutLine& cut : body.cuts) EXPECT_NE(cut.section, "modules");
}

// Threads that start and end all the time: ones that ended after the list was taken get the
// short line, and the report and the process still end well before the watchdog would step in.
TEST(ProcessSections, ThreadsEndingMeanwhileGetTheirShortLine) {
    const DWORD start = GetTickCount();
    Report crash;
    ASSERT_TRUE(RunProcessHost("churn", &crash, true));
    // The time covers the host's start, its crash and the reading of the log. Unsigned subtraction
    // stays right if the tick count wraps: from 0xFFFFFF00 to 0x100 is 512 ms.
    EXPECT_LT(GetTickCount() - start, 20000u);
    EXPECT_FALSE(crash.parsed.modules.empty());
    for (const CutLine& cut : crash.parsed.cuts) {
        EXPECT_NE(cut.section, "modules");
        EXPECT_NE(cut.section, "system");
    }
    const ThreadsSection& threads = crash.parsed.threads;
    EXPECT_LE(threads.threads.size(), 64u);
    for (const ThreadEntry& thread : threads.threads) {
        // A thread listed without a context must carry an error code. A run in which no thread
        // ended in time passes as well.
        if (!thread.hasContext) {
            EXPECT_NE(thread.error, 0u);
        }
    }
}
