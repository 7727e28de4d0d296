// In-memory files held through the same verbs as the system's (files/file.h)
// whose calls can be made to fail on a chosen one, to reach the failures a
// real disk rarely shows.
#pragma once

#include <optional>
#include <string>

#include "files/file.h"
#include "tests/test_support.h"

namespace varnel::test {

enum class Op { read, write, seek, sync, close };

// Which call of the files that share a plan fails, and how.
struct FaultPlan {
  // The `fail_at`-th counted call (from 1) fails; 0 fails nothing.
  int fail_at = 0;
  // Count only calls of this kind; calls of every kind when empty.
  std::optional<Op> only;
  // Keep failing every counted call after the first failure.
  bool persists = false;
  // Instead of an error, a failing read finds the file cut short after half
  // the bytes it asked for (a source that shrank); a failing write moves half
  // its bytes and reports that count (a disk that filled: the writes after
  // it fail). Other calls at that number go through.
  bool short_count = false;

  int calls = 0;                // counted so far
  std::optional<Op> failed_op;  // the first call that failed
  std::string failed_file;      // and the name of its file
};

struct FakeFile {
  Bytes data;
  std::string name;
  FaultPlan* plan = nullptr;  // nothing fails without one
  std::size_t position = 0;
  bool closed = false;
  bool full = false;  // a write came up short: there is no more room
  // The verbs of the system's file that this one writes in place of.
  const FileMethods* real = nullptr;
};

// A file over `file`; mode "rb" (its size taken as a stream would take it,
// by seeking to its end and back) or "wb". Each read and write moves at
// most a block of 8192 bytes, as a stream's buffer or a pipe would.
File open_fake(FakeFile& file, const char* mode);

// Makes the system's `file` write into `fake` instead, and sync, while it
// keeps its descriptor or handle for all else (its name, its access).
void write_through_fake(OpenFile& file, FakeFile& fake);

}  // namespace varnel::test
