// The files that standard output and standard error write to, judged by what
// they are, never by their numbers: /dev/fd/3 with 3>&1 is standard output
// under another number, and `>>log 3>>log` opens one file twice. An open
// file description is always of one file, so the file itself decides: the
// same file on disk (device and inode), the same pipe, FIFO or socket (its
// inode in the kernel), or for a device the device it stands for. No
// comparison of open file descriptions (Linux's kcmp) is needed on top, and
// none is made: it could add no case, and sandboxes refuse it. The null
// device keeps nothing, and meets nothing. On Windows, a file on a disk by
// its volume's serial number and file index, and two standard handles of
// one pipe by the kernel object they are.
#pragma once

#include <cstdio>

#include "files/destination.h"

namespace varnel {

// Whether `stream` (null: no stream) writes to the very file that `found`
// found there: a file whose output would be mixed with what the stream
// says. Nothing where nothing is yet; on Windows, where only a file on a
// disk can be compared this way, nothing for a device or a pipe reached by
// its name.
[[nodiscard]] bool stream_writes_to(std::FILE* stream,
                                    const DestinationFound& found);

// Whether both streams write to one file (2>&1, or one file opened twice),
// where what the one writes would be mixed into what the other does.
[[nodiscard]] bool streams_meet(std::FILE* a, std::FILE* b);

// What `stream` writes to, found as a destination: its own descriptor,
// written as it stands (a file from where it stands), as /dev/stdout names
// standard output. Unusable (EBADF) where the stream has no descriptor that
// is open for writing: one that was closed when the program started, and
// took the null device open for reading.
[[nodiscard]] DestinationFound find_stream_destination(std::FILE* stream);

}  // namespace varnel
