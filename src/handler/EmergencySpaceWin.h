#pragma once

namespace zkexhand {

// Address space kept back for the report: a crash that comes after the process ran out of
// address space still needs some for the report's callees (a thread's stack of the system,
// IMAGEHLP's heap, a mapped file). Reserved only, so it costs no memory.

// At installation: reserves the block unless it is held already. A removal leaves it
// reserved (16 MiB of address space, no memory); a later installation keeps the same one.
void ReserveEmergencySpace();

// At the crash entry, first of all: gives the block back.
void ReleaseEmergencySpace();

}  // namespace zkexhand
