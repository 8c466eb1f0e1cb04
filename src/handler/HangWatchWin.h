#pragma once

#include <cstdint>

namespace zkexhand {

// Threads watched for hangs. A thread asks for itself; the watchdog thread then checks it once a
// second: a thread that owns a window must answer WM_NULL, one without must have beaten within
// its limit. A thread that fails for its limit gets one hang report in the log, and another only
// after it has answered again. The table is static storage, usable before installation: the
// checks run while the watchdog runs (from installation to the last removal).

constexpr uint32_t kWatchedCapacity = 64;

// From WatchForHangs: watches the calling thread with the limit (0 stops watching it). The
// export's results: kept, full (kWatchedCapacity threads are watched), not found (0 from a thread
// not watched).
int WatchThisThread(unsigned seconds);

// From HangHeartbeat: the calling thread is alive now; nothing when it is not watched.
void BeatThisThread();

// From the watchdog thread, once a second: checks every watched thread and writes the reports due.
void CheckWatchedThreads();

// From the crash entry, before it stops the other threads: no hang report starts from now on, and
// one under way is waited for (bounded), since it holds the log's lock and the report's storage.
void HoldHangReports();

}  // namespace zkexhand
