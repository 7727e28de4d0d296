// Comparing the data of a record file's records, in file order, with the
// bytes of an image, as the records are read: both are read once, side by
// side, and nothing is written.
#pragma once

#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include "check/verify.h"
#include "files/file.h"

namespace varnel {

// Where the data of a record first differs from the image: at byte `offset`
// of the image, which the record puts at `address`.
struct Difference {
  std::uint64_t record = 0;  // from 1
  std::uint64_t offset = 0;
  std::uint32_t address = 0;
};

struct Comparison {
  OpenFile* image = nullptr;
  // Every record that differs, each at its first difference (with
  // --all-faults), rather than the first difference alone.
  bool every = false;
  // What has been read of the image and not yet compared: window[at, end).
  std::span<std::uint8_t> window;
  std::size_t at = 0;
  std::size_t end = 0;
  std::uint64_t compared = 0;  // bytes of the image compared so far
  bool image_ended = false;    // the image had no more bytes to compare
  // The records that differ: the first kFaultsKept, and how many in all.
  std::vector<Difference> differences;
  std::uint64_t differing = 0;
  std::uint64_t last_differing = 0;  // the record found to differ last
  bool failed = false;  // a read of the image failed or was interrupted
  std::error_code error;
};

// Compares `piece` with the next bytes of the image, unless the image ended
// before, or a difference was found before and only the first is asked
// for. Of a record found to differ, the rest of the data is passed over.
// False when the image could not be read (comparison.failed).
[[nodiscard]] bool compare_piece(Comparison& comparison,
                                 const DataPiece& piece);

enum class Likeness {
  equal,    // the image holds the data exactly
  differs,  // at the first difference, when only that is asked for
  longer,   // the image holds the data, and more bytes after it
  shorter,  // the image holds the start of the data only
  failed,   // the image could not be read (comparison.error)
};

struct CompareResult {
  Likeness likeness = Likeness::equal;
  std::uint64_t bytes = 0;  // longer or shorter by this many
};

// Once the records have been read through, holding `data_bytes` bytes of
// data: reads what is left of the image, to count it, and says how the two
// compare: with comparison.every, by their lengths alone, the records that
// differ being in comparison.differences.
[[nodiscard]] CompareResult finish_comparison(Comparison& comparison,
                                              std::uint64_t data_bytes);

}  // namespace varnel
