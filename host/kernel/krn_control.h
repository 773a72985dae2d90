/*
 * Test control of the stand-in kernel: a trace of every service call, faults on
 * demand, and counts of what is still held. Tests, fuzzers and
 * benchmarks use it; neither a filter nor a host program does.
 *
 * Every function here is safe to call from any thread.
 */
#ifndef KRN_CONTROL_H
#define KRN_CONTROL_H

#include "filter_host.h"
#include "krn_stand_in.h"

/* ---- Trace --------------------------------------------------------------- */

/* One call as the kernel saw it. `text` reads like the call, for example
 *   krnOpen("pic.mac", 0x0, 0x100) = 101
 *   krnAlloc(576, 1) = #2
 *   krnFree(#2)
 * where #N names the Nth block allocated since the last krnTestReset, so that a
 * trace does not depend on addresses. Allocation and release entries also carry
 * the caller's line and source. Notes added with krnTestNote appear as their text. */
typedef struct KrnTraceEntry {
    char service[24];    /* "krnAlloc", ... or "note" */
    char text[200];
    int32_t line;        /* krnAlloc and krnFree: the line argument, else 0 */
    char source[200];    /* krnAlloc and krnFree: the source argument, as UTF-8 */
} KrnTraceEntry;

/* Forgets the trace, every fault and set result, the registered address, the
 * block numbering and the count of the kernel's own allocations. Whether calls
 * are traced, in-memory files and what is still held stay. */
KRN_API void krnTestReset(void);
/* Turns tracing on or off (the default: the trace grows by every call, so only
 * a test that reads it turns it on). */
KRN_API void krnTestTraceEnable(int32_t on);
KRN_API int32_t krnTestTraceCount(void);
/* Copies entry `index`; returns 0 when there is no such entry. */
KRN_API int32_t krnTestTraceGet(int32_t index, KrnTraceEntry* entry);
/* Appends a note to the trace, so a test's callbacks show in order among the calls. */
KRN_API void krnTestNote(const char* text);

/* ---- Faults and results -------------------------------------------------- */

/* Makes the nth krnAlloc (nth open) from now fail; 0 clears it. */
KRN_API void krnTestFailAlloc(int32_t nth);
KRN_API void krnTestFailOpen(int32_t nth);
/* Makes the nth allocation the kernel makes for itself from now (its records
 * of blocks, handles and in-memory files, names, pixel data, copies) fail as
 * when memory runs out; 0 clears it. The service it falls in then fails as
 * the host interface says and leaves nothing behind. */
KRN_API void krnTestFailInternalAlloc(int32_t nth);
/* How many allocations the kernel has made for itself since krnTestReset. */
KRN_API int32_t krnTestInternalAllocs(void);
/* Makes the nth krnRead (krnWrite) from now come up `short_by` bytes short of
 * what it would have moved, or fail with -1 when short_by is KRN_TEST_FAIL.
 * A short write writes only the bytes it reports. nth 0 clears it. */
#define KRN_TEST_FAIL (-1)
KRN_API void krnTestReadFault(int32_t nth, int32_t short_by);
KRN_API void krnTestWriteFault(int32_t nth, int32_t short_by);

/* Services whose answer a test can set. */
typedef enum KrnTestService {
    KRN_TEST_RESIZE = 0,       /* krnResizeBitmap: below 1 leaves the bitmap as it was */
    KRN_TEST_BEGIN_ACCESS = 1, /* krnBeginAccess: other than 1 grants no access */
    KRN_TEST_END_ACCESS = 2,   /* krnEndAccess: replaces the caller's result */
    KRN_TEST_REGISTER = 3,     /* krnRegisterModule (answers 1 when not set) */
    KRN_TEST_RESIZE_IGNORED = 4 /* krnResizeBitmap answers this and leaves the bitmap as it was,
                                   as a faulty kernel might; takes precedence over KRN_TEST_RESIZE */
} KrnTestService;
KRN_API void krnTestSetResult(KrnTestService service, int32_t result);
KRN_API void krnTestClearResult(KrnTestService service);

/* The address krnRegisterModule was last given, or null. */
KRN_API const void* krnTestRegisteredAddress(void);

/* Whether krnAlloc fills each new block with a junk pattern (the default), so
 * that a caller relying on fresh contents shows; benchmarks turn it off. */
KRN_API void krnTestFillNewBlocks(int32_t on);

/* ---- What is held -------------------------------------------------------- */

KRN_API int32_t krnTestLiveBlocks(void);   /* krnAlloc blocks not freed */
KRN_API int32_t krnTestLiveHandles(void);  /* krnOpen handles not closed */
KRN_API int32_t krnTestLiveBitmaps(void);  /* owned pixel data not freed */
KRN_API int32_t krnTestLiveAccess(void);   /* krnBeginAccess grants not ended */
/* Releases of something not held: an unknown block or handle, pixel data not
 * owned, an access never begun. Always 0 for a sound caller. */
KRN_API int32_t krnTestBadReleases(void);

#endif /* KRN_CONTROL_H */
