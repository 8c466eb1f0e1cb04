#pragma once

#include <cstddef>

namespace zkexhand {

// The private heap that report code allocates from, so that a crash never touches the
// process heap (which may be what crashed). Created at installation.

// Creates the heap once; later calls do nothing. False when it cannot be had.
bool CrashHeapCreate();
// Zero-filled block of size bytes, or null (also when the heap was never created).
void* CrashHeapAlloc(size_t size);
// Frees a block from CrashHeapAlloc; null is ignored.
void CrashHeapFree(void* block);
// The heap itself (a HANDLE on Windows), null before CrashHeapCreate.
void* CrashHeapHandle();

}  // namespace zkexhand
