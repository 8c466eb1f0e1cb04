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

#ifdef __cplusplus
}
#endif

#endif /* ZKEXHAND_H */
