// A file the programs hold open, and the verbs both commands read and write
// it with: one loop for each way, whatever the system or the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

namespace varnel {

// What tells a file from every other, taken from the file itself: its
// device and inode (a device node: its type and number, whatever node names
// it); on Windows its volume's serial number and its index there.
struct FileIdentity {
  std::uint64_t kind = 0;
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// What a loop device holds the bytes of: writing to either changes the
// other. Nothing (not a loop device, or one that holds none), a file, or a
// file that cannot be told, which may be any.
enum class Behind { nothing, file, untold };
struct FileBehind {
  Behind what = Behind::nothing;
  FileIdentity file;  // for Behind::file
};

enum class FileKind {
  untold,  // the system could not say
  regular,
  directory,
  block_device,
  null_device,  // keeps nothing, and meets nothing
  other,        // a pipe, a FIFO, a terminal, another device, a socket
};

// What a file was found to be when it was taken hold of.
struct FileFacts {
  FileKind kind = FileKind::untold;
  std::optional<FileIdentity> identity;  // none where it cannot be told
  // Its length, where its kind tells one: a file on a disk (not one the
  // system makes up as it is read, as in /proc), a block device.
  std::optional<std::uint64_t> size;
  FileBehind behind;  // for a loop device
  // Its reads and writes can wait for as long as the other end likes (a
  // pipe, a terminal): each waits first in a wait no interruption slips past.
  bool waits = true;
};

struct FileMethods;

// A file held open: the system's (a descriptor, a handle), or one a test
// makes answer the same verbs its own way.
struct OpenFile {
  const FileMethods* methods = nullptr;
  std::intptr_t number = -1;  // the system's descriptor or handle, -1 for none
  void* own = nullptr;        // what a file of a test's making keeps
  FileFacts facts;
};

// The verbs of one kind of file, each one call of the system (one body per
// system: file_posix.cpp, file_windows.cpp). Each failure comes back in
// `error`, taken where the call failed: EINTR (errc::interrupted) where a
// signal or an interruption cut the call short.
struct FileMethods {
  // One read into the pieces of `into`, in order, from where the file
  // stands: the count, 0 at its end.
  std::optional<std::size_t> (*read)(
      const OpenFile& file, std::span<const std::span<std::uint8_t>> into,
      std::error_code& error);
  // One read into `into` from `offset`, the file's position left as it is:
  // the count, 0 at its end.
  std::optional<std::size_t> (*read_at)(const OpenFile& file,
                                        std::uint64_t offset,
                                        std::span<std::uint8_t> into,
                                        std::error_code& error);
  // One write of the pieces of `from`, in order: the count.
  std::optional<std::size_t> (*write)(
      const OpenFile& file, std::span<const std::span<const std::uint8_t>> from,
      std::error_code& error);
  // Waits until the file can be read (or written, `for_writing`) without
  // waiting, in a wait that no interruption slips past: false once one has
  // come. Only asked of a file whose reads and writes can wait.
  bool (*wait)(const OpenFile& file, bool for_writing);
  bool (*seek)(const OpenFile& file, std::uint64_t offset,
               std::error_code& error);
  std::optional<std::uint64_t> (*position)(const OpenFile& file,
                                           std::error_code& error);
  // Sends what the system holds of the file to the disk.
  bool (*sync)(const OpenFile& file, std::error_code& error);
  // Starts the disk on `length` bytes from `offset`, without waiting: only
  // a hint where the system has it, false only on an I/O error.
  bool (*write_back)(const OpenFile& file, std::uint64_t offset,
                     std::uint64_t length, std::error_code& error);
  // Closes a file whose close counts (the last word on its data).
  bool (*close)(OpenFile& file, std::error_code& error);
  // Lets go of a file whose close changes nothing: its owner is done.
  void (*release)(OpenFile& file);
};

struct ReleaseFile {
  void operator()(OpenFile* file) const;
};

// A file held open, let go of when its owner is done with it.
using File = std::unique_ptr<OpenFile, ReleaseFile>;

// How a read ended.
enum class ReadEnd {
  full,         // every byte asked for
  end_of_file,  // the file ended first
  failed,
  interrupted,  // by an interruption (console/interruption.h)
};

// Reads until every piece of `into` is full, or the file ends: `got` is the
// count read. Each read gives up on an interruption, and one that can wait
// (FileFacts::waits) waits for data first. `into` is used up on the way.
[[nodiscard]] ReadEnd read_full(OpenFile& file,
                                std::span<std::span<std::uint8_t>> into,
                                std::size_t& got, std::error_code& error);
[[nodiscard]] ReadEnd read_full(OpenFile& file, std::span<std::uint8_t> into,
                                std::size_t& got, std::error_code& error);

// Reads `into` full from `offset` on, or up to the end of the file, without
// moving it from where it stands (a file shared with another process keeps
// its place): `got` is the count read. Only for a file on a disk or a block
// device, which keeps no read waiting; it gives up on an interruption.
[[nodiscard]] ReadEnd read_full_at(OpenFile& file, std::uint64_t offset,
                                   std::span<std::uint8_t> into,
                                   std::size_t& got, std::error_code& error);

// For a reader that takes what comes: what one read brings of a file whose
// reads can wait (at least a byte, so that a slow writer's bytes are not
// held back), and `into` full for any other, unless it ends first. `got` is
// 0 only at its end, on a failure or on an interruption.
[[nodiscard]] ReadEnd read_available(OpenFile& file,
                                     std::span<std::uint8_t> into,
                                     std::size_t& got, std::error_code& error);

// Writes every byte of `pieces`, in order, going on after a short write and
// giving up on an interruption (EINTR). A write to a file that can wait
// waits for room first and moves at most what a pipe takes at once.
// `pieces` is used up on the way.
[[nodiscard]] bool write_all(OpenFile& file,
                             std::span<std::span<const std::uint8_t>> pieces,
                             std::error_code& error);
[[nodiscard]] bool write_all(OpenFile& file,
                             std::span<const std::uint8_t> bytes,
                             std::error_code& error);

// Moves `file` to `offset` bytes from its start; false where it cannot seek
// (a pipe) or the seek fails.
[[nodiscard]] bool seek_file(OpenFile& file, std::uint64_t offset,
                             std::error_code& error);

// Where `file` stands, in bytes from its start.
[[nodiscard]] std::optional<std::uint64_t> file_position(
    OpenFile& file, std::error_code& error);

// Sends what the system holds of `file` to the disk.
[[nodiscard]] bool sync_file(OpenFile& file, std::error_code& error);

// Starts the disk on `length` bytes of `file` from `offset` (see
// FileMethods::write_back).
[[nodiscard]] bool write_back(OpenFile& file, std::uint64_t offset,
                              std::uint64_t length, std::error_code& error);

// Closes `file`, whose close counts; false when it failed.
[[nodiscard]] bool close_file(File file, std::error_code& error);

}  // namespace varnel
