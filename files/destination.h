// Where a name given for an output leads, found once and held: the path
// walked a step at a time from held folders, by the rules Linux's
// protected_symlinks, protected_regular and protected_fifos give, whatever
// they are set to (docs/destinations.md).
#pragma once

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "files/file.h"

namespace varnel {

// What a name given for an output leads to.
enum class Destination {
  nothing,        // no file yet: one is made
  regular_file,   // a file, replaced by a new one
  dangling_link,  // a symbolic link to where nothing is: made there
  directory,
  // One of this process's descriptors (/dev/stdout, /dev/fd/N, and "-"):
  // written through a copy of it, as it stands.
  own_descriptor,
  // One another process has open (/proc/PID/fd/N): written through the
  // file it has open, as it stands.
  open_elsewhere,
  other,     // not a file on disk: a device, a FIFO, a terminal, NUL
  unusable,  // the empty name, a loop of links, a link that is not followed,
             // a file that cannot be replaced, a name that cannot be looked up
};

// A folder held open, and a name in it: where a file has its name, or takes
// it. On Windows, for a device, the name alone, as given.
struct NameInFolder {
  File folder;
  std::filesystem::path name;
};

struct DestinationFound {
  Destination kind = Destination::unusable;
  // Where the file has its name or takes it: for a regular file, nothing or
  // a dangling link, and on POSIX systems for what is no file on disk.
  NameInFolder at;
  // What is there: for own_descriptor a copy of it, open for writing; else
  // open to look at (POSIX: O_PATH where the system has it; a regular file
  // read-only); null where nothing is.
  File held;
  FileFacts facts;        // of what is there, as it was looked at
  std::error_code error;  // why it is unusable
};

// Looks `name` (a command-line argument) up.
[[nodiscard]] DestinationFound find_destination(const char* name);

// What the console stream `stream` (standard output, for "-") writes to,
// found as a destination: a copy of its descriptor, written as it stands.
// Unusable (EBADF) where it has none open for writing, as one closed when
// the program started, which took the null device for reading.
[[nodiscard]] DestinationFound find_stream_destination(std::FILE* stream);

// Opens what `found` found to be written as it stands (a descriptor, a
// device, a FIFO), never by its name again but where the system cannot do
// otherwise, and then only if it is still what was found.
[[nodiscard]] File open_for_writing(DestinationFound& found,
                                    std::error_code& error);

}  // namespace varnel
