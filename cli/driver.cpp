#include "cli/driver.h"

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "cli/block_io.h"
#include "cli/conversion.h"
#include "cli/messages.h"
#include "cli/terminal_lines.h"
#include "console/console_output.h"
#include "console/interruption.h"
#include "console/progress.h"
#include "console/quoting.h"
#include "console/terminal.h"
#include "files/destination.h"
#include "files/file_checks.h"
#include "files/output_file.h"
#include "files/source_file.h"
#include "files/stream_files.h"
#include "records/record_format.h"
#include "records/record_reader.h"
#include "records/start_address.h"

namespace varnel {
namespace {

constexpr std::size_t kArgumentCount = 3;

// The messages are the program's only channel: if the console itself fails
// there is nowhere left to report it, so the results are not acted on.
// On a Windows console they go as wide text, so that names in any script
// show as given.
void say(std::FILE* out, const char* text) {
  (void)write_text(out, text);
  (void)std::fflush(out);
}

// A name is printed as given, but that its control bytes are escaped: one
// that holds a line feed and "Output written to" cannot pass for a success.
void say_file(std::FILE* out, const char* format, const char* name) {
  (void)print_text(out, format, controls_escaped(name).c_str());
  (void)std::fflush(out);
}

// Closes a source that nothing has been read from yet.
void release_source(std::FILE* src) { (void)std::fclose(src); }

// Opens the image for reading; null, with the reason in `why`, when it
// cannot be read. A directory would open, and its reads fail.
std::FILE* open_image(const char* name, std::error_code& why) {
  if (is_directory(name)) {
    why = std::make_error_code(std::errc::is_a_directory);
    return nullptr;
  }
  std::FILE* src = open_source(name);
  if (src == nullptr) {
    why = errno_error();
  }
  return src;
}

// varnel replaces only what it makes: an empty file, or a record file (a
// conversion run again). Anything else, a dump above all, may be what the
// user meant to keep.
Replaceable is_record_file_or_empty(std::span<const std::uint8_t> first) {
  return first.empty() || begins_with_record_header(first)
             ? Replaceable::yes
             : Replaceable::wrong_kind;
}

// A record file is told by its first record header.
constexpr OutputRules kRecordFileRules{kHeaderSize, is_record_file_or_empty,
                                       interrupted};

// What a destination that is refused was found to be, for the line that
// says why.
enum class DestinationLook {
  written_in_place,  // a device, or a file reached through a descriptor
  image_sized,       // a file of a whole number of blocks, not empty
  other,
};

DestinationLook look_of(const DestinationFound& found) {
  if (found.kind == Destination::descriptor ||
      found.kind == Destination::other) {
    return DestinationLook::written_in_place;
  }
  if (found.kind == Destination::regular_file && found.size > 0 &&
      (found.size & kBlockMask) == 0) {
    return DestinationLook::image_sized;
  }
  return DestinationLook::other;
}

enum class Refusal {
  reason,           // the system's
  standard_output,  // standard output writes there: the records would be
                    // mixed with its text
  standard_error,   // the same, of standard error
  not_record_file,  // a file varnel does not replace
  no_record_file,   // written in place, and holds none
  names_swapped,    // an image where the record file goes, a record file
                    // where the image goes
};

// Why `dst` was refused. The image is read for its first bytes only for a
// person at `terminal`, and only where it has a size, which no read of it
// can keep waiting.
Refusal refusal_of(const Output& dst, DestinationLook look, std::FILE* src,
                   std::FILE* terminal) {
  if (dst.replaceable != Replaceable::wrong_kind) {
    return Refusal::reason;
  }
  if (look == DestinationLook::written_in_place) {
    return Refusal::no_record_file;
  }
  if (look == DestinationLook::image_sized && terminal != nullptr &&
      is_terminal(terminal) && source_size(src) &&
      read_image_start(src) == ImageStart::record_header) {
    return Refusal::names_swapped;
  }
  return Refusal::not_record_file;
}

void say_refusal(std::FILE* terminal, Refusal refusal, const Output& dst,
                 const char* src_name, const char* dst_name) {
  switch (refusal) {
    case Refusal::reason:
      say_reason(terminal, dst_name, dst.error);
      return;
    case Refusal::standard_output:
    case Refusal::standard_error:
      say_at_terminal(terminal, named(dst_name) + " is where " +
                                    (refusal == Refusal::standard_output
                                         ? "standard output"
                                         : "standard error") +
                                    " goes: the records would be mixed with "
                                    "its text");
      return;
    case Refusal::not_record_file:
      say_at_terminal(terminal, named(dst_name) +
                                    " is not a record file: not replaced "
                                    "(remove it first to replace it)");
      return;
    case Refusal::no_record_file:
      say_at_terminal(terminal, named(dst_name) +
                                    " does not hold a record file: not "
                                    "written over");
      return;
    case Refusal::names_swapped:
      say_at_terminal(terminal, named(dst_name) + " looks like an image and " +
                                    named(src_name) +
                                    " like a record file: are the two names "
                                    "the other way round?");
      return;
  }
}

// The standard stream that writes to the destination found (/dev/stdout,
// /dev/fd/3 with 3>&1, a log named as both), judged by the file it writes
// to and not by its number.
std::optional<Refusal> stream_at_destination(const DestinationFound& found,
                                             std::FILE* out,
                                             std::FILE* terminal) {
  if (stream_writes_to(out, found)) {
    return Refusal::standard_output;
  }
  if (stream_writes_to(terminal, found)) {
    return Refusal::standard_error;
  }
  return std::nullopt;
}

// Opens the record file `dst_name` as `dst`. Where it cannot be, the source
// is released, the message said, and false returned.
bool open_record_file(std::FILE* src, const char* src_name,
                      const char* dst_name, std::FILE* out, std::FILE* terminal,
                      Output& dst) {
  DestinationFound found = find_destination(dst_name);
  const DestinationLook look = look_of(found);
  const std::optional<Refusal> stream =
      stream_at_destination(found, out, terminal);
  if (!stream && open_output(std::move(found), kRecordFileRules, dst)) {
    return true;
  }
  if (interrupted()) {
    release_source(src);
    end_by_interruption();  // the open was cut short: nothing was made
  }
  const Refusal refusal =
      stream ? *stream : refusal_of(dst, look, src, terminal);
  release_source(src);
  stop_catching_interruptions();
  say_file(out, kCannotCreateDestination, dst_name);
  say_refusal(terminal, refusal, dst, src_name, dst_name);
  return false;
}

}  // namespace

Conversion convert_and_report(std::FILE* src, Output& dst,
                              std::uint32_t start_address,
                              std::span<std::uint8_t> records,
                              const char* src_name, const char* dst_name,
                              std::FILE* out, std::FILE* progress_to) {
  Progress progress = start_progress(progress_to, std::nullopt);
  Conversion conversion =
      convert_files(src, dst.file.get(), start_address, records, &progress);
  clear_progress(progress);
  Outcome& outcome = conversion.outcome;
  // The record file reaches its name only whole. A name where nothing was
  // gets its empty file after a size problem, as it always has; an existing
  // destination stays as it was.
  const bool publish = outcome == Outcome::converted ||
                       (outcome == Outcome::size_unsupported && !dst.existed);
  bool created = true;
  if (!publish) {
    discard_output(dst);
  } else if (!commit_output(dst)) {
    created = false;
    if (outcome == Outcome::converted) {
      outcome = Outcome::write_failed;
    }
    conversion.why = dst.error;
  }
  if (interrupted() && outcome != Outcome::converted) {
    end_by_interruption();  // nothing was published
  }
  // What is on disk is final now: an interruption noted since the rename, or
  // from here on, ends the program and leaves it.
  stop_catching_interruptions();
  switch (outcome) {
    case Outcome::converted:
      say_file(out, kOutputWritten, dst_name);
      break;
    case Outcome::size_unsupported:
      // The empty file comes first, as the destination is made before the
      // image is measured: where it could not be made, that is the problem
      // to report.
      if (!created) {
        say_file(out, kCannotCreateDestination, dst_name);
        say_reason(progress_to, dst_name, conversion.why);
        break;
      }
      say(out, kUnsupportedSize);
      say_size_problem(progress_to, src_name, conversion);
      break;
    case Outcome::read_failed:
      say_file(out, kReadFailed, src_name);
      break;
    case Outcome::write_failed:
      say_file(out, kWriteFailed, dst_name);
      say_reason(progress_to, dst_name, conversion.why);
      break;
    case Outcome::interrupted:
      break;  // the program has ended above
  }
  return conversion;
}

int run_varnel(std::span<const char* const> args, std::FILE* out,
               std::FILE* progress_to) {
  say(out, kBanner);
  if (args.size() != kArgumentCount) {
    say(out, kUsage);
    return 0;
  }
  const std::optional<std::uint32_t> start_address =
      parse_start_address(args[0]);
  if (!start_address) {
    say(out, kInvalidStartAddress);
    say_address_slip(progress_to, args[0]);
    return 0;
  }

  const char* src_name = args[1];
  const char* dst_name = args[2];
  // The memory of the whole run is had before any file is opened: without
  // it, nothing can be made, and nothing has been touched.
  const RecordMemory memory = allocate_records(kBatchBytes);
  if (memory.records.empty()) {
    say_file(out, kCannotCreateDestination, dst_name);
    say_reason(progress_to, dst_name,
               std::make_error_code(std::errc::not_enough_memory));
    return 0;
  }
  std::error_code why;
  std::FILE* src = open_image(src_name, why);
  if (src == nullptr) {
    say_file(out, kCannotOpenSource, src_name);
    say_reason(progress_to, src_name, why);
    return 0;
  }
  // The destination must not be the source: publishing it would replace the
  // image.
  if (same_file(src_name, dst_name)) {
    release_source(src);
    say_file(out, kDestinationIsSource, dst_name);
    return 0;
  }
  // Until the destination is opened an interruption ends the program at once:
  // nothing is on disk to undo. From here on it must not leave a record file
  // behind.
  catch_interruptions();
  Output dst;
  if (!open_record_file(src, src_name, dst_name, out, progress_to, dst)) {
    return 0;
  }
  const Conversion conversion =
      convert_and_report(src, dst, *start_address, memory.records, src_name,
                         dst_name, out, progress_to);
  if (conversion.outcome == Outcome::converted) {
    say_what_was_written(
        progress_to, {args[0], *start_address, src_name, dst_name}, conversion);
  }
  return 0;
}

}  // namespace varnel
