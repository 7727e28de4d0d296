/*
 * Opens the files varnel-check reads, taking "-" as standard input, and walks a record file
 * through verify_records with a progress line set up around it.
 */
#include "check/record_files.h"

#include <optional>
#include <string_view>
#include <system_error>

#include "check/problems.h"
#include "console/console_output.h"
#include "console/progress.h"
#include "files/input_file.h"

namespace varnel {

bool is_standard_input(const char* name) {
  return std::string_view(name) == "-";
}

File open_named_input(const char* name, std::error_code& error) {
  return is_standard_input(name) ? hold_standard_input(error)
                                 : open_input(name, error);
}

// The reason is always said; the hint follows only for a missing file, so other errors get none.
File open_named_input(const char* name, std::FILE* out, std::FILE* err,
                      const std::string& hint_if_missing) {
  std::error_code why;
  File file = open_named_input(name, why);
  if (!file) {
    say_problem(out, err, with_reason("cannot open", name, why));
    if (!hint_if_missing.empty() &&
        why == std::errc::no_such_file_or_directory) {
      (void)write_text(err, hint_if_missing + "\n");
    }
  }
  return file;
}

Verification verify_with_progress(const char* name, OpenFile& records,
                                  Walk walk, std::FILE* err) {
  // The size is only for the line.
  Progress progress = start_progress(
      err, is_standard_input(name) ? std::nullopt : records.facts.size,
      walk.listing);
  walk.progress = &progress;
  const Verification verification = verify_records(records, walk);
  // Cleared before returning, so the line is gone before any report is printed.
  clear_progress(progress);
  return verification;
}

}  // namespace varnel
