// The standard streams on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/input_file.h"
#include "files/standard_streams.h"
#include "files/system_posix.h"

namespace varnel {
namespace {

// What the descriptor of `stream` is open on: false where it has none, and
// for the null device, which keeps nothing that could be mixed.
bool status_of_stream(std::FILE* stream, struct stat& status) {
  const int fd = stream != nullptr ? ::fileno(stream) : -1;
  return fd >= 0 && ::fstat(fd, &status) == 0 && !is_null_device(status);
}

}  // namespace

bool take_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;  // open
    }
    // The lowest free number is this one: those below it are open.
    const int null_device = ::open(
        "/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_NOCTTY);
    if (null_device != fd) {
      if (null_device >= 0) {
        (void)::close(null_device);  // opened only to hold the number
      }
      return false;
    }
    // The number's, for the program's life.
  }
  return true;
}

File hold_standard_input(std::error_code& error) {
  File file = hold_file(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0), error);
  if (file) {
    file->facts = facts_of(*file);
  }
  return file;
}

bool stream_writes_to(std::FILE* stream, const DestinationFound& found) {
  switch (found.kind) {
    case Destination::regular_file:
    case Destination::own_descriptor:
    case Destination::open_elsewhere:
    case Destination::other:
      break;
    case Destination::nothing:
    case Destination::dangling_link:
    case Destination::directory:
    case Destination::unusable:
      return false;  // nothing there yet, or nothing to write
  }
  struct stat status {};
  return status_of_stream(stream, status) &&
         identity_from(status) == found.facts.identity;
}

bool streams_meet(std::FILE* a, std::FILE* b) {
  struct stat first {};
  struct stat second {};
  return status_of_stream(a, first) && status_of_stream(b, second) &&
         identity_from(first) == identity_from(second);
}

bool stream_meets(std::FILE* stream, const OpenFile& file) {
  struct stat status {};
  return file.facts.kind != FileKind::null_device &&
         status_of_stream(stream, status) &&
         identity_from(status) == file.facts.identity;
}

DestinationFound find_stream_destination(std::FILE* stream) {
  DestinationFound found;
  found.kind = Destination::unusable;
  found.error = std::make_error_code(std::errc::bad_file_descriptor);
  const int fd = ::fileno(stream);
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0) {
    return found;
  }
  // Open for reading only, as a stream closed at the start is held: nothing
  // is done to it, not even what comes before the first write.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || (flags & O_ACCMODE) == O_RDONLY) {
    return found;
  }
  found.held = hold_file(::fcntl(fd, F_DUPFD_CLOEXEC, 0), found.error);
  if (!found.held) {
    return found;
  }
  found.error.clear();
  found.kind = Destination::own_descriptor;  // no folder is open for writing
  found.facts = facts_found(fd, status);
  return found;
}

}  // namespace varnel
