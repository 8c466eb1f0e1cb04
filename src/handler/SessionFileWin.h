#pragma once

#include "base/SessionRecord.h"

namespace zkexhand {

// The session file beside the log (APP.ZKS beside APP.ZKE): each installation begins a session
// with a record, and its end, crash or hang adds one. A record is one WriteFile of
// kSessionRecordBytes through a handle opened at installation with append access only, so the
// system puts every write whole at the file's end, also when several processes of the
// application append at once; the writers' byte-range lock (the log's, far past the end) is
// taken besides, bounded, so that zke send's compaction never drops a record written during it.

// At installation, after the log path is known (empty: no log, no sessions). A file over
// kSessionFileBound is first compacted. Nothing when a session of this process is open.
void BeginSession(const char* logPath);

// Adds a mark to the open session: kHung once a session, kCrashed or kEnded once in all (the
// first of them is how the session ended). No process heap, no wait past kSessionLockMs; safe
// from any thread and when no session is open.
void MarkSession(SessionMark mark);

// At removal: marks the session ended and closes the file.
void EndSession();

// How long a mark waits for zke send's compaction before it writes all the same.
constexpr unsigned long kSessionLockMs = 500;

}  // namespace zkexhand
