// Marks for the members a mutex guards and the functions that need it held, checked by clang's
// -Wthread-safety where the mutex type is annotated; empty under other compilers.
#pragma once

#if defined(__clang__)
#define KORVANE_GUARDED_BY(mu) __attribute__((guarded_by(mu)))
#define KORVANE_PT_GUARDED_BY(mu) __attribute__((pt_guarded_by(mu)))
#define KORVANE_REQUIRES(...) __attribute__((requires_capability(__VA_ARGS__)))
#define KORVANE_EXCLUDES(...) __attribute__((locks_excluded(__VA_ARGS__)))
#else
#define KORVANE_GUARDED_BY(mu)
#define KORVANE_PT_GUARDED_BY(mu)
#define KORVANE_REQUIRES(...)
#define KORVANE_EXCLUDES(...)
#endif
