// The standard streams, sources and positions on Windows.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "files/source_file.h"
#include "files/standard_input.h"
#include "files/standard_streams.h"
#include "files/stream_files.h"
#include "files/stream_position.h"
#include "files/stream_read.h"
#include "files/system.h"

namespace varnel {

// The standard fseek and ftell count in a long, which is 32 bits on Windows.
bool seek_stream(std::FILE* stream, std::int64_t offset, int whence) {
  return ::_fseeki64(stream, offset, whence) == 0;
}

std::optional<std::uint64_t> stream_position(std::FILE* stream) {
  const std::int64_t position = ::_ftelli64(stream);
  if (position < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(position);
}

int descriptor_of(std::FILE* stream) { return ::_fileno(stream); }

std::ptrdiff_t read_some(int fd, std::span<std::uint8_t> into) {
  return ::_read(fd, into.data(), static_cast<unsigned>(into.size()));
}

// An interruption cancels a blocked call instead.
bool can_block(int /*fd*/) { return false; }

std::FILE* open_source(const char* name) {
  // Names reach the program as UTF-8 (its manifest says so), and the C
  // runtime opens them as such. Nothing that a name can lead to on Windows
  // makes the open wait: a named pipe with no free instance fails at once.
  return std::fopen(name, "rb");
}

std::optional<std::uint64_t> source_size(std::FILE* source) {
  const int fd = ::_fileno(source);
  if (fd < 0) {
    return stream_size(source);
  }
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  LARGE_INTEGER size{};
  if (handle == INVALID_HANDLE_VALUE ||
      ::GetFileType(handle) != FILE_TYPE_DISK ||
      ::GetFileSizeEx(handle, &size) == 0 || size.QuadPart < 0) {
    return std::nullopt;  // a pipe, a console, NUL
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::FILE* binary_standard_input() {
  if (::_setmode(::_fileno(stdin), _O_BINARY) == -1) {
    return nullptr;
  }
  return stdin;
}

bool take_closed_standard_streams() {
  // The C runtime keeps descriptors 0, 1 and 2 taken even when the program
  // was started without a handle for them: no file it opens gets one of
  // those numbers. Windows handles are not numbered that way.
  return true;
}

namespace {

// The handle under `stream`, borrowed; INVALID_HANDLE_VALUE where it has
// none (a standard handle the program was started without).
HANDLE handle_of_stream(std::FILE* stream) {
  const int fd = stream != nullptr ? ::_fileno(stream) : -1;
  const intptr_t handle = fd >= 0 ? ::_get_osfhandle(fd) : -1;
  return handle < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(handle);
}

// The identity of the file on a disk under `stream`; nothing for any other.
std::optional<FileIdentity> identity_of_stream(std::FILE* stream) {
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (handle_of_stream(stream) == INVALID_HANDLE_VALUE ||
      ::DuplicateHandle(::GetCurrentProcess(), handle_of_stream(stream),
                        ::GetCurrentProcess(), &copy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS) == 0) {
    return std::nullopt;
  }
  const Descriptor owned{SystemFile{reinterpret_cast<std::intptr_t>(copy)}};
  return identity_of(owned);
}

// Whether two handles are of one kernel object (a pipe's end, say):
// CompareObjectHandles, which kernelbase.dll has from Windows 10 on, and
// which no import library for kernel32.dll names.
bool one_object(HANDLE a, HANDLE b) {
  using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
  static const auto compare =
      reinterpret_cast<Compare>(reinterpret_cast<void (*)()>(::GetProcAddress(
          ::GetModuleHandleW(L"kernelbase.dll"), "CompareObjectHandles")));
  return compare != nullptr && compare(a, b) != 0;
}

}  // namespace

bool stream_writes_to(std::FILE* stream, const DestinationFound& found) {
  // Only a file on a disk has an identity here: devices and pipes reached
  // by their names cannot be compared with a handle.
  const bool on_disk =
      found.kind == Destination::regular_file ||
      (found.kind == Destination::descriptor && found.descriptor_is_file);
  return on_disk && identity_of_stream(stream) == found.identity;
}

bool streams_meet(std::FILE* a, std::FILE* b) {
  const std::optional<FileIdentity> first = identity_of_stream(a);
  if (first) {
    return first == identity_of_stream(b);
  }
  const HANDLE one = handle_of_stream(a);
  const HANDLE other = handle_of_stream(b);
  return one != INVALID_HANDLE_VALUE && other != INVALID_HANDLE_VALUE &&
         (one == other || one_object(one, other));
}

DestinationFound find_stream_destination(std::FILE* stream) {
  DestinationFound found;
  const HANDLE handle = handle_of_stream(stream);
  if (handle == INVALID_HANDLE_VALUE) {
    found.kind = Destination::unusable;
    found.error = std::make_error_code(std::errc::bad_file_descriptor);
    return found;
  }
  found.kind = Destination::descriptor;
  found.descriptor = ::_fileno(stream);
  LARGE_INTEGER size{};
  found.descriptor_is_file = ::GetFileType(handle) == FILE_TYPE_DISK &&
                             ::GetFileSizeEx(handle, &size) != 0;
  if (found.descriptor_is_file) {
    found.identity = identity_of_stream(stream).value_or(FileIdentity{});
    found.size = static_cast<std::uint64_t>(size.QuadPart);
  }
  return found;
}

}  // namespace varnel
