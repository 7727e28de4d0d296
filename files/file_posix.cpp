// A held file on POSIX systems: a descriptor, read and written with the
// calls that take many pieces at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <new>

#include "console/interruption.h"
#include "files/system_posix.h"

namespace varnel {
namespace {

// At most this many pieces go into one call.
constexpr std::size_t kMaxVectors = std::min<std::size_t>(IOV_MAX, 1024);

// The vectors of the first pieces of `pieces`, no more than `limit` bytes
// in all: the count of vectors.
template <typename Byte>
int vectors_of(std::span<const std::span<Byte>> pieces,
               std::array<iovec, kMaxVectors>& vectors, std::size_t limit) {
  std::size_t count = 0;
  for (; count < vectors.size() && count < pieces.size() && limit > 0;
       ++count) {
    const std::size_t size = std::min(pieces[count].size(), limit);
    // The calls take pointers to data that a write only reads.
    vectors[count].iov_base =
        const_cast<std::uint8_t*>(pieces[count].data());  // NOLINT
    vectors[count].iov_len = size;
    limit -= size;
  }
  return static_cast<int>(count);
}

std::optional<std::size_t> counted(ssize_t count, std::error_code& error) {
  if (count < 0) {
    error = errno_error();
    return std::nullopt;
  }
  return static_cast<std::size_t>(count);
}

// One piece is read with read, many with readv.
std::optional<std::size_t> read_pieces(
    const OpenFile& file, std::span<const std::span<std::uint8_t>> into,
    std::error_code& error) {
  std::array<iovec, kMaxVectors> vectors{};
  const int count = vectors_of(into, vectors, SSIZE_MAX);
  const int fd = file_number(file);
  return counted(count == 1
                     ? ::read(fd, vectors[0].iov_base, vectors[0].iov_len)
                     : ::readv(fd, vectors.data(), count),
                 error);
}

// One read at `offset`. A file open for writing only (3> in a shell) is
// read through a copy of its own, opened for reading.
std::optional<std::size_t> read_piece_at(const OpenFile& file,
                                         std::uint64_t offset,
                                         std::span<std::uint8_t> into,
                                         std::error_code& error) {
  const ssize_t got = ::pread(file_number(file), into.data(), into.size(),
                              static_cast<off_t>(offset));
  if (got >= 0 || errno != EBADF) {
    return counted(got, error);
  }
  const File readable =
      hold_file(reopen(file_number(file), O_RDONLY | O_CLOEXEC), error);
  if (!readable) {
    return std::nullopt;
  }
  return counted(::pread(file_number(*readable), into.data(), into.size(),
                         static_cast<off_t>(offset)),
                 error);
}

// One piece is written with write, many with writev. Once a pipe has room, a
// write of at most PIPE_BUF bytes goes in without waiting: nothing can wait
// between the wait and the write.
std::optional<std::size_t> write_pieces(
    const OpenFile& file, std::span<const std::span<const std::uint8_t>> from,
    std::error_code& error) {
  std::array<iovec, kMaxVectors> vectors{};
  const int count =
      vectors_of(from, vectors, file.facts.waits ? PIPE_BUF : SSIZE_MAX);
  const int fd = file_number(file);
  return counted(count == 1
                     ? ::write(fd, vectors[0].iov_base, vectors[0].iov_len)
                     : ::writev(fd, vectors.data(), count),
                 error);
}

// A pipe or a terminal is waited for in ppoll, where alone the signals that
// interrupt are let in.
bool wait_for(const OpenFile& file, bool for_writing) {
  return wait_until_ready(file_number(file), for_writing);
}

bool seek_to(const OpenFile& file, std::uint64_t offset,
             std::error_code& error) {
  if (::lseek(file_number(file), static_cast<off_t>(offset), SEEK_SET) < 0) {
    error = errno_error();
    return false;
  }
  return true;
}

std::optional<std::uint64_t> where(const OpenFile& file,
                                   std::error_code& error) {
  const off_t at = ::lseek(file_number(file), 0, SEEK_CUR);
  if (at < 0) {
    error = errno_error();
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(at);
}

bool sync_data(const OpenFile& file, std::error_code& error) {
  if (::fsync(file_number(file)) != 0) {
    error = errno_error();
    return false;
  }
  return true;
}

bool close_counted(OpenFile& file, std::error_code& error) {
  const bool closed = ::close(file_number(file)) == 0;
  if (!closed) {
    error = errno_error();
  }
  file.number = -1;
  return closed;
}

void let_go(OpenFile& file) {
  (void)::close(file_number(file));  // nothing left to lose
  file.number = -1;
}

constexpr FileMethods kDescriptorMethods{
    read_pieces, read_piece_at, write_pieces,     wait_for,      seek_to,
    where,       sync_data,     start_write_back, close_counted, let_go};

}  // namespace

int file_number(const OpenFile& file) { return static_cast<int>(file.number); }

File hold_file(std::intptr_t number, std::error_code& error) {
  if (number < 0) {
    error = errno_error();
    return nullptr;
  }
  File file{new (std::nothrow)
                OpenFile{&kDescriptorMethods, number, nullptr, {}}};
  if (!file) {
    (void)::close(static_cast<int>(number));
    errno = ENOMEM;
    error = std::make_error_code(std::errc::not_enough_memory);
  }
  return file;
}

File open_path(int folder, const char* name, int flags, mode_t mode) {
  std::error_code ignored;  // errno tells
  return hold_file(::openat(folder, name, flags, mode), ignored);
}

bool stat_of(const OpenFile& file, struct stat& status) {
  return ::fstat(file_number(file), &status) == 0;
}

// A device is the device it stands for, whatever node names it: its type
// and number. Anything else is its inode on its file system.
FileIdentity identity_from(const struct stat& status) {
  if (S_ISBLK(status.st_mode) || S_ISCHR(status.st_mode)) {
    return {status.st_mode & S_IFMT, 0, status.st_rdev};
  }
  return {0, static_cast<std::uint64_t>(status.st_dev),
          static_cast<std::uint64_t>(status.st_ino)};
}

FileFacts facts_of(const OpenFile& file) {
  struct stat status {};
  if (!stat_of(file, status)) {
    return {};  // untold: its reads and writes may wait
  }
  return facts_from(file_number(file), status);
}

FileFacts facts_from(int fd, const struct stat& status) {
  FileFacts facts;
  facts.identity = identity_from(status);
  facts.waits = !S_ISREG(status.st_mode);
  if (S_ISREG(status.st_mode)) {
    facts.kind = FileKind::regular;
    if (status.st_size >= 0 && !made_up_as_read(fd)) {
      facts.size = static_cast<std::uint64_t>(status.st_size);
    }
  } else if (S_ISDIR(status.st_mode)) {
    facts.kind = FileKind::directory;
  } else if (S_ISBLK(status.st_mode)) {
    facts.kind = FileKind::block_device;
    facts.size = block_device_size(fd);
    facts.behind = file_behind(fd, status);
  } else {
    facts.kind =
        is_null_device(status) ? FileKind::null_device : FileKind::other;
  }
  return facts;
}

File open_to_read(const std::filesystem::path& path, std::error_code& error) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer, for ever if none
  // comes. Once open, reads may wait as they always do.
  File file = open_path(AT_FDCWD, path.c_str(),
                        O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  const int flags = file ? ::fcntl(file_number(*file), F_GETFL) : -1;
  if (flags < 0 ||
      ::fcntl(file_number(*file), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = errno_error();
    return nullptr;
  }
  file->facts = facts_of(*file);
  return file;
}

File copy_of(const OpenFile& file, std::error_code& error) {
  File copy = hold_file(::fcntl(file_number(file), F_DUPFD_CLOEXEC, 0), error);
  if (copy) {
    copy->facts = file.facts;
  }
  return copy;
}

}  // namespace varnel
