#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "../../standin/StandinRecord.h"
#include "base/CrashHeap.h"

using namespace zkexhand;

// Each test gets a fresh record file and folder of its own, no stand-in settings, and on its
// end the process's PATH, current directory and loaded modules as they were: a stand-in left
// loaded would otherwise be found by name by the next test.
class StandinTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(CrashHeapCreate());
        char temp[MAX_PATH];
        ASSERT_NE(GetTempPathA(sizeof(temp), temp), 0u);
        static int serial = 0;
        root_ = std::string(temp) + "zke-notify-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(++serial);
        ASSERT_TRUE(CreateDirectoryA(root_.c_str(), nullptr)) << root_;
        record_ = root_ + "\\record.txt";
        SetEnvironmentVariableA("ZKPM_STANDIN_RECORD", record_.c_str());
        SetEnvironmentVariableA("ZKPM_STANDIN", nullptr);
        char path[32767];
        const DWORD length = GetEnvironmentVariableA("PATH", path, sizeof(path));
        path_ = std::string(path, length < sizeof(path) ? length : 0);
        char current[MAX_PATH];
        GetCurrentDirectoryA(sizeof(current), current);
        current_ = current;
        ASSERT_EQ(GetModuleHandleA("ZKPM.DLL"), nullptr) << "a stand-in is still loaded";
    }

    void TearDown() override {
        // Bounded: a test leaves at most a few references behind.
        for (int i = 0; i < 16; ++i) {
            HMODULE left = GetModuleHandleA("ZKPM.DLL");
            if (left == nullptr) break;
            FreeLibrary(left);
        }
        SetEnvironmentVariableA("PATH", path_.c_str());
        SetCurrentDirectoryA(current_.c_str());
        SetEnvironmentVariableA("ZKPM_STANDIN_RECORD", nullptr);
        SetEnvironmentVariableA("ZKPM_STANDIN", nullptr);
        DeleteFileA(record_.c_str());
        for (const std::string& folder : folders_) RemoveDirectoryA(folder.c_str());
        RemoveDirectoryA(root_.c_str());
    }

    // The folder of one build of the stand-in: "full", or "no-" and the export it lacks.
    static std::string Variant(const char* name) {
        char exe[MAX_PATH];
        const DWORD length = GetModuleFileNameA(nullptr, exe, sizeof(exe));
        std::string folder(exe, length);
        folder = folder.substr(0, folder.rfind('\\') + 1) + ZKE_STANDIN_RELATIVE_DIR + "\\" + name;
        for (char& c : folder) {
            if (c == '/') c = '\\';
        }
        char full[MAX_PATH];
        GetFullPathNameA(folder.c_str(), sizeof(full), full, nullptr);
        return full;
    }
    static std::string VariantFile(const char* name) { return Variant(name) + "\\ZKPM.DLL"; }

    // A new, empty folder inside the test's own.
    std::string Folder(const char* name) {
        const std::string folder = root_ + "\\" + name;
        CreateDirectoryA(folder.c_str(), nullptr);
        folders_.push_back(folder);
        return folder;
    }

    static void Settings(const std::string& settings) {
        SetEnvironmentVariableA("ZKPM_STANDIN", settings.c_str());
    }

    std::vector<std::string> Record() const { return ReadStandinRecord(record_); }
    std::vector<std::string> Calls() const { return StandinCallNames(Record()); }
    const std::string& RecordPath() const { return record_; }

    // The full file name of the loaded stand-in, or "" when none is loaded.
    static std::string LoadedStandin() {
        HMODULE module = GetModuleHandleA("ZKPM.DLL");
        if (module == nullptr) return "";
        char name[MAX_PATH];
        const DWORD length = GetModuleFileNameA(module, name, sizeof(name));
        return std::string(name, length);
    }

  private:
    std::string root_;
    std::string record_;
    std::string path_;
    std::string current_;
    std::vector<std::string> folders_;
};
