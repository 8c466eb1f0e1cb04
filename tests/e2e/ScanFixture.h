#pragma once

// A DLL built as third-party release code is: optimised, no frame pointers, no unwind
// tables, stripped. It calls back into the host through a few frames of its own.
#ifdef ZKE_BUILDING_SCAN_FIXTURE
#define ZKE_SCAN_FIXTURE_API extern "C" __declspec(dllexport)
#else
#define ZKE_SCAN_FIXTURE_API extern "C" __declspec(dllimport)
#endif

typedef void(__cdecl* ScanCallback)(int value);
ZKE_SCAN_FIXTURE_API int __cdecl RunCallback(ScanCallback callback, int value);
