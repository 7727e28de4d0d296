#include "check/compare.h"

#include <algorithm>
#include <cstring>

#include "check/verify.h"
#include "files/file.h"
#include "records/record_format.h"

namespace varnel {
namespace {

// Reads the next window of the image. False when the read failed.
bool refill(Comparison& comparison) {
  std::size_t got = 0;
  const ReadEnd end =
      read_full(*comparison.image, comparison.window, got, comparison.error);
  comparison.at = 0;
  comparison.end = got;
  switch (end) {
    case ReadEnd::full:
      return true;
    case ReadEnd::end_of_file:
      comparison.image_ended = true;  // not read again: a terminal would wait
      return true;
    case ReadEnd::failed:
      break;
    case ReadEnd::interrupted:
      comparison.error = std::make_error_code(std::errc::interrupted);
      break;
  }
  comparison.failed = true;
  return false;
}

// Notes that byte `done` + `at` of `piece` differs from the image, where it
// is `at` bytes past those compared so far.
void note_difference(Comparison& comparison, const DataPiece& piece,
                     std::size_t done, std::size_t at) {
  ++comparison.differing;
  comparison.last_differing = piece.record;
  if (comparison.differences.size() < kFaultsKept) {
    comparison.differences.push_back(
        {piece.record, comparison.compared + at,
         static_cast<std::uint32_t>(piece.address + done + at) & kField24Mask});
  }
}

// Whether the rest of the data of `piece`'s record is passed over: it has
// been found to differ already.
bool passed_over(const Comparison& comparison, const DataPiece& piece) {
  return comparison.differing > 0 && comparison.last_differing == piece.record;
}

}  // namespace

bool compare_piece(Comparison& comparison, const DataPiece& piece) {
  const std::span<const std::uint8_t> data = piece.data;
  if (comparison.differing > 0 && !comparison.every) {
    return true;
  }
  bool differs = passed_over(comparison, piece);
  for (std::size_t done = 0; done < data.size();) {
    if (comparison.at == comparison.end) {
      if (comparison.image_ended) {
        return true;  // the data goes on past the end of the image
      }
      if (!refill(comparison)) {
        return false;
      }
      continue;
    }
    const std::size_t size =
        std::min(comparison.end - comparison.at, data.size() - done);
    const std::uint8_t* const image = comparison.window.data() + comparison.at;
    const std::uint8_t* const records = data.data() + done;
    // memcmp finds whether they differ fastest; where, only when they do.
    if (!differs && std::memcmp(image, records, size) != 0) {
      const auto at = static_cast<std::size_t>(
          std::mismatch(image, image + size, records).first - image);
      note_difference(comparison, piece, done, at);
      if (!comparison.every) {
        return true;
      }
      differs = true;
    }
    comparison.at += size;
    comparison.compared += size;
    done += size;
  }
  return true;
}

CompareResult finish_comparison(Comparison& comparison,
                                std::uint64_t data_bytes) {
  if (comparison.failed) {
    return {Likeness::failed, 0};
  }
  if (comparison.differing > 0 && !comparison.every) {
    return {Likeness::differs, 0};
  }
  if (comparison.compared < data_bytes) {
    return {Likeness::shorter, data_bytes - comparison.compared};
  }
  // The rest of the image, read to be counted.
  std::uint64_t more = comparison.end - comparison.at;
  while (!comparison.image_ended) {
    if (!refill(comparison)) {
      return {Likeness::failed, 0};
    }
    more += comparison.end;
  }
  comparison.at = comparison.end;
  if (more > 0) {
    return {Likeness::longer, more};
  }
  return {Likeness::equal, 0};
}

}  // namespace varnel
