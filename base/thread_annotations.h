// Marks for the members a mutex guards and the functions that need it held, checked by clang's
// -Wthread-safety against the annotated lock types of base/mutex.h; empty under other compilers.
#pragma once

#if defined(__clang__)
// Takes one whole attribute, so each mark below passes its own argument list through in
// parentheses.
#define KORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
// The argument vanishes unread, so a misspelt mutex name shows up only in a clang build.
#define KORVANE_THREAD_ANNOTATION(x)
#endif

#define KORVANE_CAPABILITY(name) KORVANE_THREAD_ANNOTATION(capability(name))
#define KORVANE_SCOPED_CAPABILITY KORVANE_THREAD_ANNOTATION(scoped_lockable)
#define KORVANE_GUARDED_BY(mu) KORVANE_THREAD_ANNOTATION(guarded_by(mu))
// Guards what the pointer points to; the pointer itself needs KORVANE_GUARDED_BY.
#define KORVANE_PT_GUARDED_BY(mu) KORVANE_THREAD_ANNOTATION(pt_guarded_by(mu))
#define KORVANE_REQUIRES(...) KORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KORVANE_REQUIRES_SHARED(...) KORVANE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define KORVANE_EXCLUDES(...) KORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KORVANE_ACQUIRE(...) KORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KORVANE_ACQUIRE_SHARED(...) KORVANE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define KORVANE_RELEASE(...) KORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KORVANE_RELEASE_SHARED(...) KORVANE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// Ends a shared or an exclusive hold alike, as a scoped lock's destructor may need.
#define KORVANE_RELEASE_GENERIC(...) KORVANE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The first argument is the return value that means success, and the mutexes follow it.
#define KORVANE_TRY_ACQUIRE(...) KORVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// Tells the analysis to take x as held after the call; the attribute itself tests nothing at run
// time.
#define KORVANE_ASSERT_HELD(x) KORVANE_THREAD_ANNOTATION(assert_capability(x))
#define KORVANE_NO_THREAD_SAFETY_ANALYSIS KORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
