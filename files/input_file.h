// The files the commands read, each held once from its open: a name given,
// or standard input; what each is comes from what was opened.
#pragma once

#include <system_error>

#include "files/file.h"

namespace varnel {

// Opens the file named `name` (a command-line argument) for reading, and
// learns from it what it is. The open itself never waits: a FIFO that no
// writer has opened, or a device that would wait for a line, opens at once.
// A directory is refused (EISDIR).
[[nodiscard]] File open_input(const char* name, std::error_code& error);

// Standard input, held as a copy of its descriptor (handle), read byte for
// byte, from where it stands.
[[nodiscard]] File hold_standard_input(std::error_code& error);

// Whether writing to the file `b` changes what the file `a` holds (or the
// other way round): one file, a loop device and the file behind it, two
// loop devices over one file, or a loop device whose file cannot be told
// and a file that can. What has no identity (nothing there yet) is none.
[[nodiscard]] bool share_bytes(const FileFacts& a, const FileFacts& b);

}  // namespace varnel
