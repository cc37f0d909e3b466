// The failure position: where the job stood when a step failed, for the traceback entry, and the
// macros that record it. Each source file with failure points names its source id, and each function
// that uses the macros has its module state in a variable named `state` (for TARNWICK_CHECK_AT also
// the caller's position, passed in as `site`):
//
//   constexpr int kSourceId = kSourceConversion;     // once per file
//   int step(ModuleState& state) noexcept {
//     Ref tree = call(...);
//     TARNWICK_CHECK(tree);                          // fails the statement here, at its own position
//     return 0;
//   }
//   int shared_helper(ModuleState& state, int site) noexcept {
//     TARNWICK_CHECK_AT(site, 1, ...);               // the caller's position + 1
//   }
//   shared_helper(state, TARNWICK_POS);              // the call's own position as the site
#pragma once

namespace tarnwick {

// The job's source file name, shown in traceback entries.
inline constexpr const char kJobSourceName[] = "tarnwick.job";
// The implementation file named next to the implementation position when positions are shown.
inline constexpr const char kImplSourceName[] = "tarnwick.so";

// Written before each fallible step and read by the failure exit; part of the module's state.
struct FailurePosition {
  int line = 0;  // statement line of the job (1 for initialisation steps)
  int impl = 0;  // implementation position of the failure point, nonzero once a step failed
};

// Records the implementation position of a failed step; returns the failure status.
[[nodiscard]] inline int fail_at(FailurePosition& failure, int impl) noexcept {
  failure.impl = impl;
  return -1;
}

// Implementation positions. Every source file with failure points defines its own `kSourceId`; a
// position is (source id * 1000 + source line) * 10, so each source line owns ten positions: the line's
// own (+0) and nine for a shared helper called from it (+1 to +9). Ids 1 and 9 are the entry's; the
// statements' files number theirs from 2 on, next to the statements.
inline constexpr int kSourceModuleInit = 1;
inline constexpr int kSourceEntry = 9;

// A source line past 999 would share positions with the next source id.
#define TARNWICK_POS (static_cast<void>(sizeof(char[__LINE__ < 1000 ? 1 : -1])), (kSourceId * 1000 + __LINE__) * 10)

// Fails the current statement at this point when `ok` is false, recording the position in the
// function's module state, which is always named `state`.
#define TARNWICK_CHECK(ok)                                              \
  do {                                                                  \
    static_assert(__LINE__ < 1000, "source file too long");             \
    if (!(ok)) return ::tarnwick::fail_at(state.failure, TARNWICK_POS); \
  } while (0)

// The same inside a helper shared by several statements: `site` is the caller's position, `k` tells
// the helper's failure points apart.
#define TARNWICK_CHECK_AT(site, k, ok)                            \
  do {                                                            \
    static_assert((k) >= 1 && (k) <= 9, "helper step out of range"); \
    if (!(ok)) return ::tarnwick::fail_at(state.failure, (site) + (k)); \
  } while (0)

}  // namespace tarnwick
