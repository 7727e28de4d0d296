// What the flash holds once every record of a file has been written at its
// address, in file order: a later record over an earlier one, and the bytes
// that no record wrote holding the value of erased flash, or a byte chosen.
// Gathered as the records are read, in memory of the size of the 24-bit
// address space at most, whatever the size of the file: only what the
// records write, and the gaps between, is ever touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "check/verify.h"
#include "files/owned_memory.h"

namespace varnel {

struct ImageBatch;

// How the flash image is made.
enum class FlashForm {
  // Gathered in memory by address, and written whole at the end.
  gathered,
  // While the records form one run that does not wrap past FFFFFF, their
  // data goes straight to the image, as -o's does, and no memory is touched:
  // the flash image of such a file is its raw image. Where a record turns
  // out to start another run or to wrap, the data of the run is read again
  // from the record file into the flash, which is gathered from then on.
  streamed,
};

// Why the data streamed could not be gathered.
enum class FlashFault {
  none,
  read_failed,  // reading the record file again failed (`error`)
  changed,      // its first records are not those read before
};

// Every 24-bit address.
inline constexpr std::size_t kFlashSize = std::size_t{1} << 24;

// The value of erased flash, which fills the gaps unless another is chosen.
inline constexpr std::uint8_t kErasedFlash = 0xFF;

struct FlashImage {
  // kFlashSize bytes, by address, in `held`: copied into a record at a time,
  // all of it perhaps many times over. Those no record wrote are set only
  // when the gaps are filled.
  CopyMemory held;
  std::uint8_t* bytes = nullptr;
  // One bit per address, set once a record has written it.
  OwnedMemory<std::uint64_t[]> written;
  std::uint8_t fill = kErasedFlash;
  bool any = false;                // some record has written some address
  std::uint32_t low = 0;           // the lowest address written
  std::uint32_t high = 0;          // the highest address written
  std::uint64_t runs = 0;          // runs of records, as the report counts them
  std::uint32_t next_address = 0;  // where the last record written ended
  FlashForm form = FlashForm::gathered;
  // While streamed: the record file, read again from `records_start` should
  // the data go on past the run, and the image its data goes to.
  OpenFile* records = nullptr;
  std::uint64_t records_start = 0;
  ImageBatch* image = nullptr;
  std::uint64_t streamed = 0;  // bytes of data that went to the image
  FlashFault fault = FlashFault::none;
  std::error_code error;
};

// Sets aside the memory of `flash`, unless it has it already, and makes it
// the flash before any record, whose gaps will hold `fill`. False when there
// is not enough memory.
[[nodiscard]] bool make_flash_image(FlashImage& flash, std::uint8_t fill);

// Makes `flash`, before any record, streamed to `image`: the walk of
// `records`, which stands at `records_start` and can seek, hands the data of
// its first run to `image` (Walk::image). The image is then a new file of
// this run's own, written from its start.
void stream_flash_image(FlashImage& flash, OpenFile& records,
                        std::uint64_t records_start, ImageBatch& image);

// Writes `piece` into `flash` at its addresses: a DataSink. False, with
// flash.fault set, when the data streamed could not be read again.
bool flash_piece(FlashImage& flash, const DataPiece& piece);

// The bytes from the lowest address written to the highest that no record
// wrote (none of a run streamed).
[[nodiscard]] std::uint64_t filled_bytes(const FlashImage& flash);

// Sets those bytes to the fill.
void fill_gaps(FlashImage& flash);

// Fills the gaps and writes the flash from the lowest address written to
// the highest to `image`, a batch at a time, from the image's start when
// some of it was streamed there (all of it was, when it is still streamed:
// nothing is left to write). False, with image.error set, when a write
// fails.
[[nodiscard]] bool write_flash_image(FlashImage& flash, ImageBatch& image);

}  // namespace varnel
