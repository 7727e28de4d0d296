// varnel-check -c: the data of a record file, in file order, against the
// bytes of an image, read side by side in one pass; nothing is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "check/check_run.h"

namespace varnel {

// The image compared with the records is read this much at a time.
inline constexpr std::size_t kCompareWindowSize = std::size_t{1} << 20;

// Checks the record file `name` and compares the data of its records with
// the image named with -c, read in `window` (kCompareWindowSize bytes). The
// status to end with.
int compare(const char* name, std::span<std::uint8_t> window, CheckRun& run);

}  // namespace varnel
