#include "cli/conversion.h"

#include <algorithm>
#include <array>
#include <span>

#include "console/interruption.h"
#include "records/record_format.h"
#include "records/record_header.h"
#include "records/record_reader.h"

namespace varnel {
namespace {

// Reads the next blocks of `src`, one into the data part of each record of
// `records` (a whole number of records), with as few calls as the system
// allows. False on an error or on the end of the file before the last byte.
bool read_blocks(OpenFile& src, std::span<std::uint8_t> records) {
  std::array<std::span<std::uint8_t>, kBatchBlocks> blocks{};
  const std::size_t count = records.size() / kRecordSize;
  for (std::size_t i = 0; i < count; ++i) {
    blocks[i] = records.subspan(i * kRecordSize + kHeaderSize, kBlockSize);
  }
  std::size_t got = 0;
  std::error_code error;  // the message names the file, not the reason
  return read_full(src, std::span(blocks.data(), count), got, error) ==
         ReadEnd::full;
}

// Whether `src` has ended where it has been read to: a read there finds
// nothing more, and no error. False when it holds more (it grew since it was
// measured) or the read fails.
bool ended(OpenFile& src) {
  std::array<std::uint8_t, 1> byte{};
  std::size_t got = 0;
  std::error_code error;
  return read_full(src, byte, got, error) == ReadEnd::end_of_file;
}

// Fills in the header of each record of `batch`, the first of which holds
// the image's block `first`.
void fill_headers(std::span<std::uint8_t> batch, std::uint32_t start_address,
                  std::uint64_t first) {
  for (std::size_t at = 0; at < batch.size(); at += kRecordSize) {
    std::uint8_t* const record = batch.data() + at;
    const RecordHeader header = build_record_header(
        start_address, (first + at / kRecordSize) * kBlockSize,
        std::span(record + kHeaderSize, kBlockSize));
    std::copy(header.begin(), header.end(), record);
  }
}

}  // namespace

ImageStart image_start(std::span<const std::uint8_t> first) {
  return begins_with_record_header(first) ? ImageStart::record_header
                                          : ImageStart::image;
}

ImageStart read_image_start(OpenFile& src) {
  std::array<std::uint8_t, kHeaderSize> first{};
  std::size_t got = 0;
  std::error_code error;
  switch (read_full(src, first, got, error)) {
    case ReadEnd::full:
    case ReadEnd::end_of_file:
      return image_start(std::span(first.data(), got));
    case ReadEnd::failed:
    case ReadEnd::interrupted:  // no data moves once a signal has come
      break;
  }
  return ImageStart::unknown;
}

Outcome write_records(OpenFile& src, OpenFile& dst, std::uint32_t start_address,
                      std::span<std::uint8_t> records, Conversion& conversion,
                      Progress* progress) {
  // One buffer for the whole run, whatever the size of the image. Blocks are
  // read straight into their records, so each byte is copied in and out once.
  const std::uint64_t total_blocks = conversion.size.value_or(0) / kBlockSize;
  for (std::uint64_t done = 0; done < total_blocks;) {
    if (interrupted()) {
      return Outcome::interrupted;
    }
    const auto count = static_cast<std::size_t>(
        std::min<std::uint64_t>(kBatchBlocks, total_blocks - done));
    const std::span<std::uint8_t> batch = records.first(count * kRecordSize);
    // A short read means the source shrank or failed since it was measured;
    // the stale buffer must never be written as data.
    if (!read_blocks(src, batch)) {
      return Outcome::read_failed;
    }
    if (done == 0) {
      conversion.start = image_start(batch.subspan(kHeaderSize, kHeaderSize));
    }
    fill_headers(batch, start_address, done);
    // The disk starts on each batch as soon as it is written, so that the
    // sync before the record file takes its name finds little left to do.
    if (!write_all(dst, batch, conversion.why) ||
        !write_back(dst, done * kRecordSize, batch.size(), conversion.why)) {
      return Outcome::write_failed;
    }
    done += count;
    if (progress != nullptr) {
      show_progress(*progress, done * kBlockSize);
    }
  }
  // A source that holds more than it was measured at grew while it was read:
  // its record file would miss the rest.
  return ended(src) ? Outcome::converted : Outcome::read_failed;
}

Conversion convert_files(File src, OpenFile& dst, std::uint32_t start_address,
                         std::span<std::uint8_t> records, Progress* progress) {
  Conversion conversion;
  conversion.size = src->facts.size;
  if (conversion.size && (*conversion.size & kBlockMask) == 0) {
    if (progress != nullptr) {
      progress->total = conversion.size;
    }
    conversion.outcome =
        write_records(*src, dst, start_address, records, conversion, progress);
  } else if (conversion.size && progress != nullptr &&
             progress->terminal != nullptr) {
    // A record file given for the image: its size is rarely whole blocks.
    // Read only for the person at the terminal where the progress shows.
    conversion.start = read_image_start(*src);
  }
  // A failed close only changes an outcome that was a success so far: the
  // first problem is the one reported. All of the data was read, but no
  // failure is hidden.
  std::error_code closing;
  if (!close_file(std::move(src), closing) &&
      conversion.outcome == Outcome::converted) {
    conversion.outcome = Outcome::read_failed;
  }
  return conversion;
}

}  // namespace varnel
