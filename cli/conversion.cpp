#include "cli/conversion.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>

#include "cli/block_io.h"
#include "console/interruption.h"
#include "files/source_file.h"
#include "files/system.h"
#include "records/record_format.h"
#include "records/record_header.h"
#include "records/record_reader.h"

namespace varnel {

ImageStart image_start(std::span<const std::uint8_t> first) {
  return begins_with_record_header(first) ? ImageStart::record_header
                                          : ImageStart::image;
}

ImageStart read_image_start(std::FILE* src) {
  if (interrupted()) {
    return ImageStart::unknown;  // no data moves once a signal has come
  }
  std::array<std::uint8_t, kHeaderSize> first{};
  const std::size_t got = std::fread(first.data(), 1, first.size(), src);
  if (got < first.size() && std::ferror(src) != 0) {
    return ImageStart::unknown;
  }
  return image_start(std::span(first.data(), got));
}

Outcome write_records(std::FILE* src, std::FILE* dst,
                      std::uint32_t start_address, std::uint64_t size,
                      std::span<std::uint8_t> records, Progress* progress,
                      ImageStart* start) {
  // One buffer for the whole run, whatever the size of the image. Blocks are
  // read straight into their records, so each byte is copied in and out once.
  const std::uint64_t total_blocks = size / kBlockSize;
  for (std::uint64_t done = 0; done < total_blocks;) {
    if (interrupted()) {
      return Outcome::interrupted;
    }
    const auto count = static_cast<std::size_t>(
        std::min<std::uint64_t>(kBatchBlocks, total_blocks - done));
    const std::span<std::uint8_t> batch(records.data(), count * kRecordSize);
    // A short read means the source shrank or failed since it was measured;
    // the stale buffer must never be written as data.
    if (!read_blocks(src, done * kBlockSize, batch)) {
      return Outcome::read_failed;
    }
    if (done == 0 && start != nullptr) {
      *start = image_start(batch.subspan(kHeaderSize, kHeaderSize));
    }
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t* const record = batch.data() + i * kRecordSize;
      const RecordHeader header =
          build_record_header(start_address, (done + i) * kBlockSize,
                              std::span(record + kHeaderSize, kBlockSize));
      std::copy(header.begin(), header.end(), record);
    }
    // The disk starts on each batch as soon as it is written, so that the
    // sync before the record file takes its name finds little left to do.
    std::error_code error;
    if (!write_all(dst, batch) ||
        !write_back(dst, done * kRecordSize, batch.size(), error)) {
      return Outcome::write_failed;
    }
    done += count;
    if (progress != nullptr) {
      show_progress(*progress, done * kBlockSize);
    }
  }
  // A source that holds more than it was measured at grew while it was read:
  // its record file would miss the rest.
  if (!ends_at(src, size)) {
    return Outcome::read_failed;
  }
  return Outcome::converted;
}

Conversion convert_files(std::FILE* src, std::FILE* dst,
                         std::uint32_t start_address,
                         std::span<std::uint8_t> records, Progress* progress) {
  Conversion conversion;
  conversion.size = source_size(src);
  if (conversion.size && (*conversion.size & kBlockMask) == 0) {
    if (progress != nullptr) {
      progress->total = conversion.size;
    }
    conversion.outcome =
        write_records(src, dst, start_address, *conversion.size, records,
                      progress, &conversion.start);
  } else if (conversion.size && progress != nullptr &&
             progress->terminal != nullptr) {
    // A record file given for the image: its size is rarely whole blocks.
    // Read only for the person at the terminal where the progress shows.
    conversion.start = read_image_start(src);
  }
  // Taken at once: the failed write or sync left it, and the close may not.
  if (conversion.outcome == Outcome::write_failed) {
    conversion.why = errno_error();
  }

  // A failed close only changes an outcome that was a success so far: the
  // first problem is the one reported. All of the data was read, but no
  // failure is hidden.
  if (std::fclose(src) != 0 && conversion.outcome == Outcome::converted) {
    conversion.outcome = Outcome::read_failed;
  }
  return conversion;
}

}  // namespace varnel
