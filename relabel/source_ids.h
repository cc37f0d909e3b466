// The source ids of the statements' files, for their implementation positions (module/failure.h;
// id 1 is the entry's).
#pragma once

namespace tarnwick {

inline constexpr int kSourceOutputTree = 2;
inline constexpr int kSourceConversionLoop = 3;
inline constexpr int kSourceEntryStatements = 4;

}  // namespace tarnwick
