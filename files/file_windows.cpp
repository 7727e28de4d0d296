// A held file on Windows: a handle, read and written a piece at a time. An
// interruption cancels a call blocked on it (console/interruption.h).
#include <windows.h>

#include <new>

#include "files/system_windows.h"

namespace varnel {
namespace {

// The most one call moves: what a DWORD counts, short of a round number.
constexpr std::size_t kMostAtOnce = std::size_t{1} << 30;

// An error of a read or write: one cancelled by an interruption is EINTR.
std::error_code transfer_error() {
  const DWORD code = ::GetLastError();
  return code == ERROR_OPERATION_ABORTED
             ? std::make_error_code(std::errc::interrupted)
             : last_error(code);
}

std::optional<std::size_t> read_piece(
    const OpenFile& file, std::span<const std::span<std::uint8_t>> into,
    std::error_code& error) {
  const std::span<std::uint8_t> piece =
      into.empty() ? std::span<std::uint8_t>() : into.front();
  DWORD got = 0;
  if (::ReadFile(handle_of(file), piece.data(),
                 static_cast<DWORD>(std::min(piece.size(), kMostAtOnce)), &got,
                 nullptr) == 0) {
    const DWORD code = ::GetLastError();
    // The end of a pipe whose writer has gone, or of a file.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) {
      return 0;
    }
    ::SetLastError(code);
    error = transfer_error();
    return std::nullopt;
  }
  return got;
}

std::optional<std::size_t> read_piece_at(const OpenFile& file,
                                         std::uint64_t offset,
                                         std::span<std::uint8_t> into,
                                         std::error_code& error) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32U);
  DWORD got = 0;
  if (::ReadFile(handle_of(file), into.data(),
                 static_cast<DWORD>(std::min(into.size(), kMostAtOnce)), &got,
                 &at) == 0) {
    if (::GetLastError() == ERROR_HANDLE_EOF) {
      return 0;
    }
    error = transfer_error();
    return std::nullopt;
  }
  return got;
}

std::optional<std::size_t> write_piece(
    const OpenFile& file, std::span<const std::span<const std::uint8_t>> from,
    std::error_code& error) {
  const std::span<const std::uint8_t> piece =
      from.empty() ? std::span<const std::uint8_t>() : from.front();
  DWORD put = 0;
  if (::WriteFile(handle_of(file), piece.data(),
                  static_cast<DWORD>(std::min(piece.size(), kMostAtOnce)), &put,
                  nullptr) == 0) {
    error = transfer_error();
    return std::nullopt;
  }
  return put;
}

// An interruption cancels a call blocked on a pipe or a console: nothing is
// waited for first.
bool no_wait(const OpenFile& /*file*/, bool /*for_writing*/) { return true; }

bool seek_to(const OpenFile& file, std::uint64_t offset,
             std::error_code& error) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (::SetFilePointerEx(handle_of(file), to, nullptr, FILE_BEGIN) == 0) {
    error = last_error();
    return false;
  }
  return true;
}

std::optional<std::uint64_t> where(const OpenFile& file,
                                   std::error_code& error) {
  LARGE_INTEGER at{};
  if (::SetFilePointerEx(handle_of(file), LARGE_INTEGER{}, &at, FILE_CURRENT) ==
      0) {
    error = last_error();
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(at.QuadPart);
}

bool sync_data(const OpenFile& file, std::error_code& error) {
  if (::FlushFileBuffers(handle_of(file)) == 0) {
    error = last_error();
    return false;
  }
  return true;
}

// Windows has no way to start the disk on written data without waiting: it
// reaches the disk at the sync.
bool no_write_back(const OpenFile& /*file*/, std::uint64_t /*offset*/,
                   std::uint64_t /*length*/, std::error_code& /*error*/) {
  return true;
}

bool close_counted(OpenFile& file, std::error_code& error) {
  const bool closed = ::CloseHandle(handle_of(file)) != 0;
  if (!closed) {
    error = last_error();
  }
  file.number = -1;
  return closed;
}

void let_go(OpenFile& file) {
  (void)::CloseHandle(handle_of(file));  // nothing left to lose
  file.number = -1;
}

constexpr FileMethods kHandleMethods{
    read_piece, read_piece_at, write_piece,   no_wait,       seek_to,
    where,      sync_data,     no_write_back, close_counted, let_go};

std::optional<FileIdentity> identity_of_handle(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (handle == INVALID_HANDLE_VALUE ||
      ::GetFileType(handle) != FILE_TYPE_DISK ||
      ::GetFileInformationByHandle(handle, &information) == 0) {
    return std::nullopt;  // a device, a pipe: no file on a volume
  }
  // Two drive letters of one folder (subst, a mapped drive, a UNC path) give
  // other names and other drive numbers, never another volume or index.
  return FileIdentity{0, information.dwVolumeSerialNumber,
                      std::uint64_t{information.nFileIndexHigh} << 32U |
                          information.nFileIndexLow};
}

}  // namespace

HANDLE handle_of(const OpenFile& file) {
  return reinterpret_cast<HANDLE>(file.number);
}

File hold_file(std::intptr_t number, std::error_code& error) {
  const auto handle = reinterpret_cast<HANDLE>(number);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    error = last_error();
    return nullptr;
  }
  File file{new (std::nothrow) OpenFile{&kHandleMethods, number, nullptr, {}}};
  if (!file) {
    (void)::CloseHandle(handle);
    error = std::make_error_code(std::errc::not_enough_memory);
  }
  return file;
}

File owned(HANDLE handle) {
  std::error_code ignored;  // GetLastError tells
  const DWORD code = ::GetLastError();
  File file = hold_file(reinterpret_cast<std::intptr_t>(handle), ignored);
  if (!file) {
    ::SetLastError(code);
  }
  return file;
}

std::optional<FileIdentity> identity_of(const OpenFile& file,
                                        std::error_code& error) {
  const std::optional<FileIdentity> identity =
      identity_of_handle(handle_of(file));
  if (!identity) {
    error = std::make_error_code(std::errc::bad_file_descriptor);
  }
  return identity;
}

FileFacts facts_of(const OpenFile& file) {
  FileFacts facts;
  // An interruption cancels a call blocked on a pipe or a console: nothing
  // needs waiting for first.
  facts.waits = false;
  const HANDLE handle = handle_of(file);
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    facts.kind = FileKind::other;  // a pipe, a console, NUL
    return facts;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileInformationByHandle(handle, &information) == 0) {
    return facts;
  }
  facts.identity = identity_of_handle(handle);
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    facts.kind = FileKind::directory;
    return facts;
  }
  facts.kind = FileKind::regular;
  facts.size = std::uint64_t{information.nFileSizeHigh} << 32U |
               information.nFileSizeLow;
  return facts;
}

File open_to_read(const std::filesystem::path& path, std::error_code& error) {
  // Nothing that a name can lead to on Windows makes the open wait: a named
  // pipe with no free instance fails at once. A folder opens too (backup
  // semantics), to be told for what it is.
  File file =
      owned(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) {
    error = last_error();
    return nullptr;
  }
  file->facts = facts_of(*file);
  return file;
}

File copy_of(const OpenFile& file, std::error_code& error) {
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (::DuplicateHandle(::GetCurrentProcess(), handle_of(file),
                        ::GetCurrentProcess(), &copy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS) == 0) {
    error = last_error();
    return nullptr;
  }
  File held = hold_file(reinterpret_cast<std::intptr_t>(copy), error);
  if (held) {
    held->facts = file.facts;
  }
  return held;
}

}  // namespace varnel
