/* ZKExHand.dll: in-process crash reporter for 32-bit Windows applications.
 *
 * Call NewExceptionHandler once, early; from then on an exception that nothing else handles
 * appends a report to <AppName>.ZKE beside the executable and ends the process with exit
 * code 0xFFFFFFFF. Usable from C and C++, with MinGW and MSVC. */
#ifndef ZKEXHAND_H
#define ZKEXHAND_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_MSC_VER) || defined(__MINGW32__)
#define ZKEXHAND_CALL __cdecl
#else
#define ZKEXHAND_CALL
#endif

#ifdef ZKEXHAND_BUILDING
#define ZKEXHAND_API
#else
#define ZKEXHAND_API __declspec(dllimport)
#endif

/* Opaque handle of an installed handler. */
typedef struct ZKExceptionHandler_* ZKExceptionHandle;

/* Installs the crash handler. `reserved` is ignored. `appName` names the log file
 * (<directory of the executable>\<appName>.ZKE) and the event source; null means "Quorvel".
 * Returns null when nothing could be installed. */
ZKEXHAND_API ZKExceptionHandle ZKEXHAND_CALL NewExceptionHandler(int reserved, const char* appName);

/* Puts back the filter that was in force before installation. Null is ignored. */
ZKEXHAND_API void ZKEXHAND_CALL DeleteExceptionHandler(ZKExceptionHandle handle);

/* What the application knows, for the next report: annotations, breadcrumbs and the tails of
 * files. Each call copies what it is given into memory the DLL holds from loading, so the
 * caller's buffers may go away after it; each may be called from any thread, before
 * NewExceptionHandler and after a failed one. Text is taken up to its NUL, never read past
 * its bound. The results: */
#define ZKEXHAND_KEPT 0          /* taken whole */
#define ZKEXHAND_CUT 1           /* taken, cut to its bound */
#define ZKEXHAND_UNREADABLE (-1) /* a pointer that cannot be read: nothing changed */
#define ZKEXHAND_REFUSED (-2)    /* a null or empty key or path, a key over 64 bytes */
#define ZKEXHAND_FULL (-3)       /* 64 annotations or 8 files are there already */
#define ZKEXHAND_NOT_FOUND (-4)  /* nothing to remove under that key or path */

/* Sets the annotation key (up to 64 bytes) to value (up to 1024 bytes, cut beyond), or
 * removes it when value is null. */
ZKEXHAND_API int ZKEXHAND_CALL SetCrashAnnotation(const char* key, const char* value);

/* Adds one line (up to 256 bytes, cut beyond) to the last 100 kept, with its time and the
 * calling thread's id. */
ZKEXHAND_API int ZKEXHAND_CALL AddCrashBreadcrumb(const char* text);

/* At a crash, the last tailBytes (up to 65536) of the file at path go with the report, read
 * then; up to 8 files. tailBytes 0 removes the file. A relative path is taken from the
 * current folder at the call. */
ZKEXHAND_API int ZKEXHAND_CALL AttachCrashFile(const char* path, unsigned tailBytes);

/* Watches the calling thread for hangs from now on, with a limit of `seconds` (0 stops
 * watching it). Once a second the DLL's own thread checks it: a thread that owns a window must
 * answer a WM_NULL message, a thread without one must have called HangHeartbeat within the
 * limit. A thread that fails for the limit gets one hang report in the log (its registers and
 * whole call stack, then every other thread); the process goes on, and the thread gets another
 * report only once it has answered again. A call from a watched thread sets a new limit and
 * counts as a heartbeat. Before NewExceptionHandler the thread is noted and the checks begin
 * at installation; they stop at the last DeleteExceptionHandler. Results: ZKEXHAND_KEPT,
 * ZKEXHAND_FULL (64 threads are watched already), ZKEXHAND_NOT_FOUND (0 from a thread not
 * watched), ZKEXHAND_REFUSED (the thread's handle could not be had). */
ZKEXHAND_API int ZKEXHAND_CALL WatchForHangs(unsigned seconds);

/* Tells the watchdog that the calling thread is alive; nothing when it is not watched. */
ZKEXHAND_API void ZKEXHAND_CALL HangHeartbeat(void);

#ifdef __cplusplus
}
#endif

#endif /* ZKEXHAND_H */
