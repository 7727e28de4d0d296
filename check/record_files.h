// The files varnel-check reads, record files and the image of -c: by name,
// or standard input for "-", each held once from its open and walked once
// with a progress line where standard error is a terminal.
#pragma once

#include <cstdio>
#include <string>

#include "check/verify.h"
#include "files/file.h"

namespace varnel {

// Whether `name` is "-", standard input.
[[nodiscard]] bool is_standard_input(const char* name);

// Opens the file `name` for reading, or holds standard input for "-". Null
// after saying why it cannot be read, and `hint_if_missing` on the next
// line, when given, if there is no such file.
[[nodiscard]] File open_named_input(const char* name, std::FILE* out,
                                    std::FILE* err,
                                    const std::string& hint_if_missing = {});

// Opens it without a word: null, with the reason, where it cannot be read.
[[nodiscard]] File open_named_input(const char* name, std::error_code& error);

// Walks the record file `records` named `name` as `walk` says, with a
// progress line on `err` when it is a terminal: over the file's size where
// it has one (not standard input, which may not stand at its start), by
// bytes and rate alone for a pipe. An interruption meanwhile ends the
// program once the line is erased.
[[nodiscard]] Verification verify_with_progress(const char* name,
                                                OpenFile& records, Walk walk,
                                                std::FILE* err);

}  // namespace varnel
