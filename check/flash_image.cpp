#include "check/flash_image.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "check/address_bits.h"
#include "check/image_output.h"
#include "files/file.h"
#include "records/record_format.h"
#include "records/record_header.h"
#include "records/record_reader.h"

namespace varnel {
namespace {

// The flash is written this much at a time, the disk started on each.
constexpr std::size_t kFlashBatch = std::size_t{1} << 20;
constexpr std::size_t kWords = kFlashSize / kWordBits;

// Notes the `size` addresses from `address` on, which do not wrap, as
// written: in the bits of the flash when it is gathered.
void note_written(FlashImage& flash, std::size_t address, std::size_t size) {
  if (flash.form == FlashForm::gathered) {
    mark_bits(flash.written.get(), address, address + size);
  }
  const auto first = static_cast<std::uint32_t>(address);
  const auto last = static_cast<std::uint32_t>(address + size - 1);
  flash.low = flash.any ? std::min(flash.low, first) : first;
  flash.high = flash.any ? std::max(flash.high, last) : last;
  flash.any = true;
}

// Writes `data` at the addresses from `address` on, which do not wrap.
void write_at(FlashImage& flash, std::size_t address,
              std::span<const std::uint8_t> data) {
  if (data.empty()) {
    return;
  }
  std::memcpy(flash.bytes + address, data.data(), data.size());
  note_written(flash, address, data.size());
}

// Whether `piece` goes on with the one run streamed, below FFFFFF.
bool goes_on_streamed(const FlashImage& flash, const DataPiece& piece) {
  if (!flash.any) {
    return piece.address + piece.data.size() <= kFlashSize;
  }
  return piece.address == flash.next_address && piece.address != 0 &&
         piece.address + piece.data.size() <= kFlashSize;
}

// Reads `into` full from the record file of `flash`; false, with the fault
// noted, when it cannot.
bool read_again(FlashImage& flash, std::span<std::uint8_t> into) {
  std::size_t got = 0;
  const ReadEnd end = read_full(*flash.records, into, got, flash.error);
  if (end == ReadEnd::full) {
    return true;
  }
  flash.fault = end == ReadEnd::end_of_file ? FlashFault::changed
                                            : FlashFault::read_failed;
  if (end == ReadEnd::interrupted) {
    flash.error = std::make_error_code(std::errc::interrupted);
  }
  return false;
}

// Reads the data streamed so far again, from the records at the start of
// the record file, into the flash at their addresses; false, with the fault
// noted, when it cannot, or they are not the records read before: each
// right, each where the one before it ended.
bool gather_streamed(FlashImage& flash) {
  std::uint32_t address = flash.low;
  for (std::uint64_t left = flash.streamed; left > 0;) {
    RecordHeader header{};
    if (!read_again(flash, header)) {
      return false;
    }
    const ParsedHeader parsed = parse_record_header(header);
    if (parsed.fault != HeaderFault::none || parsed.fields.address != address) {
      flash.fault = FlashFault::changed;
      return false;
    }
    const std::uint32_t length = parsed.fields.length;
    // The last record streamed may have been streamed in part.
    const auto size =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, left));
    const std::span<std::uint8_t> data(flash.bytes + address, size);
    if (!read_again(flash, data)) {
      return false;
    }
    if (size == length && !data_sum_matches(parsed.fields, byte_sum(0, data))) {
      flash.fault = FlashFault::changed;
      return false;
    }
    mark_bits(flash.written.get(), address, address + size);
    address += static_cast<std::uint32_t>(size);
    left -= size;
  }
  return true;
}

// The run streamed turned out not to be the only one, or to wrap: its data
// is gathered into the flash, read again from the record file, and the
// record file is taken back to where the walk stands. Nothing more goes to
// the image until the flash is written whole.
bool stop_streaming(FlashImage& flash) {
  ImageBatch& image = *flash.image;
  image.count = 0;  // the pieces not yet written: they will be, whole
  image.taking = false;
  flash.form = FlashForm::gathered;
  const std::optional<std::uint64_t> walk_at =
      file_position(*flash.records, flash.error);
  if (!walk_at ||
      !seek_file(*flash.records, flash.records_start, flash.error)) {
    flash.fault = FlashFault::read_failed;
    return false;
  }
  if (!gather_streamed(flash)) {
    return false;
  }
  if (!seek_file(*flash.records, *walk_at, flash.error)) {
    flash.fault = FlashFault::read_failed;
    return false;
  }
  return true;
}

}  // namespace

bool make_flash_image(FlashImage& flash, std::uint8_t fill) {
  if (flash.bytes != nullptr && flash.written) {
    // Made before: only the bits of what was written need clearing.
    if (flash.any && flash.form == FlashForm::gathered) {
      std::fill(flash.written.get() + flash.low / kWordBits,
                flash.written.get() + flash.high / kWordBits + 1,
                std::uint64_t{0});
    }
  } else {
    // Pages untouched until used: the bytes need no first value, and
    // calloc's are zero when first read.
    flash.held = allocate_for_copies(kFlashSize);
    flash.bytes = flash.held.bytes.data();
    flash.written.reset(static_cast<std::uint64_t*>(
        std::calloc(kWords, sizeof(std::uint64_t))));
    if (flash.bytes == nullptr || !flash.written) {
      flash = FlashImage{};
      return false;
    }
  }
  flash.fill = fill;
  flash.any = false;
  flash.low = flash.high = 0;
  flash.runs = 0;
  flash.next_address = 0;
  flash.form = FlashForm::gathered;
  flash.records = nullptr;
  flash.image = nullptr;
  flash.streamed = 0;
  flash.fault = FlashFault::none;
  return true;
}

void stream_flash_image(FlashImage& flash, OpenFile& records,
                        std::uint64_t records_start, ImageBatch& image) {
  flash.form = FlashForm::streamed;
  flash.records = &records;
  flash.records_start = records_start;
  flash.image = &image;
  flash.streamed = 0;
}

bool flash_piece(FlashImage& flash, const DataPiece& piece) {
  if (flash.form == FlashForm::streamed) {
    if (goes_on_streamed(flash, piece)) {
      // Gone to the image already.
      flash.runs = 1;
      note_written(flash, piece.address, piece.data.size());
      flash.next_address =
          static_cast<std::uint32_t>(piece.address + piece.data.size()) &
          kField24Mask;
      flash.streamed += piece.data.size();
      return true;
    }
    if (!stop_streaming(flash)) {
      return false;
    }
  }
  if (piece.starts_record &&
      (flash.runs == 0 || piece.address != flash.next_address)) {
    ++flash.runs;
  }
  // Past FFFFFF the addresses go on from 000000.
  const std::size_t before_wrap =
      std::min(piece.data.size(), kFlashSize - piece.address);
  write_at(flash, piece.address, piece.data.first(before_wrap));
  write_at(flash, 0, piece.data.subspan(before_wrap));
  flash.next_address =
      static_cast<std::uint32_t>(piece.address + piece.data.size()) &
      kField24Mask;
  return true;
}

std::uint64_t filled_bytes(const FlashImage& flash) {
  // One run streamed has no gaps.
  if (!flash.any || flash.form == FlashForm::streamed) {
    return 0;
  }
  const std::size_t to = std::size_t{flash.high} + 1;
  std::uint64_t written = 0;
  for (std::size_t from = flash.low, count = 0; from < to; from += count) {
    written += static_cast<std::uint64_t>(std::popcount(
        flash.written[from / kWordBits] & bits_of_word(from, to, count)));
  }
  return to - flash.low - written;
}

void fill_gaps(FlashImage& flash) {
  if (!flash.any) {
    return;
  }
  const std::size_t to = std::size_t{flash.high} + 1;
  for (std::size_t from = flash.low, count = 0; from < to; from += count) {
    const std::uint64_t these = bits_of_word(from, to, count);
    const std::uint64_t gaps = ~flash.written[from / kWordBits] & these;
    if (gaps == these) {
      std::memset(flash.bytes + from, flash.fill, count);
      continue;
    }
    for (std::size_t bit = from % kWordBits;
         bit < kWordBits && gaps >> bit != 0; ++bit) {
      if ((gaps >> bit & 1) != 0) {
        flash.bytes[from - from % kWordBits + bit] = flash.fill;
      }
    }
  }
}

bool write_flash_image(FlashImage& flash, ImageBatch& image) {
  if (!flash.any || flash.form == FlashForm::streamed) {
    return true;
  }
  // What was streamed is written over, from the image's start.
  image.taking = true;
  if (image.written > 0) {
    if (!seek_file(*image.file, 0, image.error)) {
      return false;
    }
    image.written = 0;
  }
  fill_gaps(flash);
  const std::span<const std::uint8_t> all(
      flash.bytes + flash.low, std::size_t{flash.high} - flash.low + 1);
  for (std::size_t at = 0; at < all.size(); at += kFlashBatch) {
    if (!add_to_image(image, all.subspan(at).first(
                                 std::min(kFlashBatch, all.size() - at))) ||
        !write_image_batch(image)) {
      return false;
    }
  }
  return true;
}

}  // namespace varnel
