#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <winternl.h>

#include <cstddef>
#include <string>

#include "process/ModulePathWin.h"

using namespace zkexhand;

static_assert(offsetof(PEB, Ldr) == kPebLdrField, "PEB.Ldr");
// The documented layout names the memory-order list; the load-order one is the list before it.
static_assert(offsetof(PEB_LDR_DATA, InMemoryOrderModuleList) == kLdrInLoadOrderModuleListField + 8,
              "PEB_LDR_DATA lists");
static_assert(offsetof(LDR_DATA_TABLE_ENTRY, DllBase) == kLdrEntryDllBaseField, "DllBase");
static_assert(offsetof(LDR_DATA_TABLE_ENTRY, FullDllName) == kLdrEntryFullDllNameField, "FullDllName");
static_assert(offsetof(LDR_DATA_TABLE_ENTRY, TimeDateStamp) == kLdrEntryTimeDateStampField, "TimeDateStamp");
// SizeOfImage is the second of the two fields the documented layout leaves unnamed after DllBase.
static_assert(offsetof(LDR_DATA_TABLE_ENTRY, Reserved3) + sizeof(PVOID) == kLdrEntrySizeOfImageField,
              "SizeOfImage");

// The system's own answer is the oracle: the loader's list gives the same name as
// GetModuleFileNameW for every module it is asked about.
TEST(ModulePath, AgreesWithTheSystemForLoadedModules) {
    const HMODULE modules[] = {GetModuleHandleW(nullptr), GetModuleHandleW(L"kernel32.dll"),
                               GetModuleHandleW(L"ntdll.dll"), LoadLibraryW(L"imagehlp.dll")};
    for (HMODULE module : modules) {
        ASSERT_NE(module, nullptr);
        WCHAR expected[MAX_PATH];
        const DWORD expectedLength = GetModuleFileNameW(module, expected, MAX_PATH);
        ASSERT_NE(expectedLength, 0u);
        WCHAR path[kWidePathCapacity];
        size_t length = 0;
        ASSERT_TRUE(FindModuleWidePath(reinterpret_cast<uintptr_t>(module), path, &length));
        EXPECT_EQ(std::wstring(path, length), std::wstring(expected, expectedLength));
    }
}

TEST(ModulePath, NoModuleNoName) {
    void* data = VirtualAlloc(nullptr, 0x1000, MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(data, nullptr);
    WCHAR path[kWidePathCapacity];
    size_t length = 0;
    EXPECT_FALSE(FindModuleWidePath(reinterpret_cast<uintptr_t>(data), path, &length));
    VirtualFree(data, 0, MEM_RELEASE);
}
