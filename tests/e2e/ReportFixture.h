#pragma once

// A DLL of our own that faults when called, so that a report shows a frame in it.
#ifdef ZKE_BUILDING_FIXTURE
#define ZKE_FIXTURE_API extern "C" __declspec(dllexport)
#else
#define ZKE_FIXTURE_API extern "C" __declspec(dllimport)
#endif

ZKE_FIXTURE_API int __cdecl FixtureFault(int value);
