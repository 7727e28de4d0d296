// Standard input, output and error as the commands need them: taken,
// whatever the program was started with, and the console's streams judged
// by the files they write to, never by their numbers (/dev/fd/3 with 3>&1
// is standard output under another number). The null device meets nothing.
#pragma once

#include <cstdio>

#include "files/destination.h"
#include "files/file.h"

namespace varnel {

// Opens the null device on each of standard input, output and error that
// was closed when the program started (`<&-`, `>&-` in a shell), the other
// way round (input for writing, output and error for reading), so that no
// file the program opens takes its number, and using it still fails. To be
// called first thing. False when the null device cannot be opened.
[[nodiscard]] bool take_closed_standard_streams();

// Whether the console stream `stream` (null: none) writes to the very file
// that `found` found (on Windows only a file on a disk can be told so).
[[nodiscard]] bool stream_writes_to(std::FILE* stream,
                                    const DestinationFound& found);

// Whether both console streams write to one file (2>&1, or one file opened
// twice, or on Windows one pipe).
[[nodiscard]] bool streams_meet(std::FILE* a, std::FILE* b);

// Whether the console stream `stream` writes to the file `file` reads.
[[nodiscard]] bool stream_meets(std::FILE* stream, const OpenFile& file);

}  // namespace varnel
