// The standard streams on Windows.
#include <io.h>
#include <windows.h>

#include "files/input_file.h"
#include "files/standard_streams.h"
#include "files/system_windows.h"

namespace varnel {
namespace {

// The handle under `stream`, borrowed; INVALID_HANDLE_VALUE where it has
// none (a standard handle the program was started without).
HANDLE handle_of_stream(std::FILE* stream) {
  const int fd = stream != nullptr ? ::_fileno(stream) : -1;
  const intptr_t handle = fd >= 0 ? ::_get_osfhandle(fd) : -1;
  return handle < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(handle);
}

// A held copy of `handle`, with its facts; null where it has none.
File copy_of_handle(HANDLE handle, std::error_code& error) {
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (handle == INVALID_HANDLE_VALUE ||
      ::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(),
                        &copy, 0, FALSE, DUPLICATE_SAME_ACCESS) == 0) {
    error = std::make_error_code(std::errc::bad_file_descriptor);
    return nullptr;
  }
  File file = hold_file(reinterpret_cast<std::intptr_t>(copy), error);
  if (file) {
    file->facts = facts_of(*file);
  }
  return file;
}

// The identity of the file on a disk under `stream`; nothing for any other.
std::optional<FileIdentity> identity_of_stream(std::FILE* stream) {
  std::error_code ignored;
  const File copy = copy_of_handle(handle_of_stream(stream), ignored);
  return copy ? copy->facts.identity : std::nullopt;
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

// Whether the stream's handle `one` is of the same file as `other`, by its
// identity on a disk, or as one kernel object (a pipe).
bool handles_meet(HANDLE one, HANDLE other,
                  const std::optional<FileIdentity>& identity,
                  const std::optional<FileIdentity>& other_identity) {
  if (identity) {
    return identity == other_identity;
  }
  return one != INVALID_HANDLE_VALUE && other != INVALID_HANDLE_VALUE &&
         (one == other || one_object(one, other));
}

}  // namespace

bool take_closed_standard_streams() {
  // The C runtime keeps descriptors 0, 1 and 2 taken even when the program
  // was started without a handle for them: no file it opens gets one of
  // those numbers. Windows handles are not numbered that way.
  return true;
}

File hold_standard_input(std::error_code& error) {
  // Read through its handle, byte for byte: the text mode of the C runtime,
  // which folds CR LF and stops at 0x1A, is no part of it.
  return copy_of_handle(handle_of_stream(stdin), error);
}

bool stream_writes_to(std::FILE* stream, const DestinationFound& found) {
  // Only a file on a disk has an identity here: devices and pipes reached
  // by their names cannot be compared with a handle.
  const bool on_disk = found.kind == Destination::regular_file ||
                       ((found.kind == Destination::own_descriptor ||
                         found.kind == Destination::open_elsewhere) &&
                        found.facts.kind == FileKind::regular);
  return on_disk && identity_of_stream(stream) == found.facts.identity;
}

bool streams_meet(std::FILE* a, std::FILE* b) {
  return handles_meet(handle_of_stream(a), handle_of_stream(b),
                      identity_of_stream(a), identity_of_stream(b));
}

bool stream_meets(std::FILE* stream, const OpenFile& file) {
  return handles_meet(handle_of_stream(stream), handle_of(file),
                      identity_of_stream(stream), file.facts.identity);
}

DestinationFound find_stream_destination(std::FILE* stream) {
  DestinationFound found;
  found.held = copy_of_handle(handle_of_stream(stream), found.error);
  if (!found.held) {
    found.kind = Destination::unusable;
    return found;
  }
  found.kind = Destination::own_descriptor;
  found.facts = found.held->facts;
  return found;
}

}  // namespace varnel
