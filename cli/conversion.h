// Turning an image held open into records written to an open file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

#include "console/progress.h"
#include "files/file.h"
#include "records/record_format.h"

namespace varnel {

// Blocks converted at a time (2 MiB of records): enough that system calls
// cost little next to the copying.
inline constexpr std::size_t kBatchBlocks = 256;
// The buffer of records that a conversion needs: a batch.
inline constexpr std::size_t kBatchBytes = kBatchBlocks * kRecordSize;

enum class Outcome {
  converted,
  size_unsupported,  // the size is not a whole number of blocks, or unknown
  read_failed,
  write_failed,
  interrupted,  // by a signal, or by Ctrl-C on Windows
};

// How an image begins: as an image should, or with a record header, as a
// record file given in its place does. Unknown where nothing was read.
enum class ImageStart { unknown, image, record_header };

// What a conversion came to, and what it found of the image on the way, for
// the person at a terminal.
struct Conversion {
  Outcome outcome = Outcome::size_unsupported;
  std::optional<std::uint64_t> size;  // nothing where its kind tells none
  ImageStart start = ImageStart::unknown;
  std::error_code why;  // for write_failed: the system's reason
};

// How `first`, the first bytes of an image, begin.
[[nodiscard]] ImageStart image_start(std::span<const std::uint8_t> first);

// How the image `src` begins, read from where it stands (nothing read yet):
// only for one that has a size, which no read of it can keep waiting.
// Unknown where the read fails, and once the run is interrupted, when no
// more data may move.
[[nodiscard]] ImageStart read_image_start(OpenFile& src);

// Reads conversion.size bytes from `src` (a whole number of blocks) and
// writes a record for each block to `dst`, a batch of blocks at a time
// through `records` (kBatchBytes, allocated before any file was opened),
// showing `progress` unless it is null. Stops at the first short read or
// failed write (conversion.why), and at an interruption. A source that holds
// more than its size once it is read (it grew meanwhile) is a failed read.
// How the image begins goes to conversion.start once its first block is
// read.
[[nodiscard]] Outcome write_records(OpenFile& src, OpenFile& dst,
                                    std::uint32_t start_address,
                                    std::span<std::uint8_t> records,
                                    Conversion& conversion,
                                    Progress* progress = nullptr);

// The conversion of an image held open into `dst`: size (only where the
// source's kind tells it: FileFacts::size), records, then closing the
// source. The destination stays open for its owner to publish or discard,
// which it never publishes once an interruption is noted. How the image
// begins is read from its first block, or, for one whose size is no whole
// number of blocks, from its first bytes, and then only where `progress`
// shows on a terminal.
[[nodiscard]] Conversion convert_files(File src, OpenFile& dst,
                                       std::uint32_t start_address,
                                       std::span<std::uint8_t> records,
                                       Progress* progress = nullptr);

}  // namespace varnel
