#pragma once

// While a report is being written, a fault in this library's own code ends the process at
// once with the crash exit code, so that what was written stays in the log and the exit code
// is the same as for every crash. Under Wine a fault raised inside the top-level filter does
// not reach the filter again; the process would end with the fault's own code instead.

// Registers the vectored handler; called at installation, since registering allocates from
// the process heap. Later calls do nothing until the guard is removed.
void InstallOwnFaultGuard();

// Unregisters the handler at removal: the host may unload this library afterwards, and a
// handler left behind would be called, in unmapped code, for every later exception.
void RemoveOwnFaultGuard();

// From now on the guard acts (it is never disarmed: the process ends after the report).
void ArmOwnFaultGuard();
