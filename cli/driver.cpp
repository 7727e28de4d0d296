#include "cli/driver.h"

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "cli/conversion.h"
#include "cli/messages.h"
#include "cli/terminal_lines.h"
#include "console/console_output.h"
#include "console/progress.h"
#include "console/quoting.h"
#include "console/terminal.h"
#include "files/destination.h"
#include "files/input_file.h"
#include "files/output_errors.h"
#include "files/output_file.h"
#include "files/owned_memory.h"
#include "files/standard_streams.h"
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
void print_message(std::FILE* out, const char* text) {
  (void)write_text(out, text);
  (void)text_reached(out);
}

// A name is printed as given, but that its control bytes are escaped: one
// that holds a line feed and "Output written to" cannot pass for a success.
void print_file_message(std::FILE* out, const char* format, const char* name) {
  (void)print_text(out, format, controls_escaped(name).c_str());
  (void)text_reached(out);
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
constexpr OutputRules kRecordFileRules{kHeaderSize, is_record_file_or_empty};

// What a destination that is refused was found to be, for the line that
// says why.
enum class DestinationLook {
  written_in_place,  // a device, or a file reached through a descriptor
  image_sized,       // a file of a whole number of blocks, not empty
  other,
};

DestinationLook look_of(const DestinationFound& found) {
  switch (found.kind) {
    case Destination::own_descriptor:
    case Destination::open_elsewhere:
    case Destination::other:
      return DestinationLook::written_in_place;
    case Destination::regular_file: {
      const std::uint64_t size = found.facts.size.value_or(0);
      return size > 0 && (size & kBlockMask) == 0 ? DestinationLook::image_sized
                                                  : DestinationLook::other;
    }
    case Destination::nothing:
    case Destination::dangling_link:
    case Destination::directory:
    case Destination::unusable:
      break;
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

// Why the destination was refused, for `error`. The image is read for its
// first bytes only for a person at `terminal`, and only where it has a
// size, which no read of it can keep waiting.
Refusal refusal_of(const std::error_code& error, DestinationLook look,
                   OpenFile& src, std::FILE* terminal) {
  if (error != make_error_code(Refused::wrong_kind)) {
    return Refusal::reason;
  }
  if (look == DestinationLook::written_in_place) {
    return Refusal::no_record_file;
  }
  if (look == DestinationLook::image_sized && terminal != nullptr &&
      is_terminal(terminal) && src.facts.size &&
      read_image_start(src) == ImageStart::record_header) {
    return Refusal::names_swapped;
  }
  return Refusal::not_record_file;
}

void say_refusal(std::FILE* terminal, Refusal refusal,
                 const std::error_code& error, const char* src_name,
                 const char* dst_name) {
  switch (refusal) {
    case Refusal::reason:
      say_reason(terminal, dst_name, error);
      return;
    case Refusal::standard_output:
    case Refusal::standard_error:
      say_at_terminal(terminal, in_quotes(dst_name) + " is where " +
                                    (refusal == Refusal::standard_output
                                         ? "standard output"
                                         : "standard error") +
                                    " goes: the records would be mixed with "
                                    "its text");
      return;
    case Refusal::not_record_file:
      say_at_terminal(terminal, in_quotes(dst_name) +
                                    " is not a record file: not replaced "
                                    "(remove it first to replace it)");
      return;
    case Refusal::no_record_file:
      say_at_terminal(terminal, in_quotes(dst_name) +
                                    " does not hold a record file: not "
                                    "written over");
      return;
    case Refusal::names_swapped:
      say_at_terminal(terminal, in_quotes(dst_name) +
                                    " looks like an image and " +
                                    in_quotes(src_name) +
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

// The two files of a run, by their names as given.
struct RunNames {
  const char* src = nullptr;
  const char* dst = nullptr;
};

// Opens the record file `names.dst` as `dst`, for the image held as `src`.
// Where it cannot be, the message is said, and false returned.
bool open_record_file(OpenFile& src, const RunNames& names, std::FILE* out,
                      std::FILE* terminal, Output& dst) {
  DestinationFound found = find_destination(names.dst);
  // The destination must not be the source: publishing it would replace the
  // image.
  if (share_bytes(src.facts, found.facts)) {
    print_file_message(out, kDestinationIsSource, names.dst);
    return false;
  }
  const DestinationLook look = look_of(found);
  const std::optional<Refusal> stream =
      stream_at_destination(found, out, terminal);
  std::error_code error;
  if (!stream && open_output(std::move(found), kRecordFileRules, dst, error)) {
    return true;
  }
  const Refusal refusal =
      stream ? *stream : refusal_of(error, look, src, terminal);
  print_file_message(out, kCannotCreateDestination, names.dst);
  say_refusal(terminal, refusal, error, names.src, names.dst);
  return false;
}

// Gives the record file its name, or throws it away, as the conversion
// came to; false where it was to be named and could not be.
bool publish(Conversion& conversion, Output& dst) {
  Outcome& outcome = conversion.outcome;
  // The record file reaches its name only whole. A name where nothing was
  // gets its empty file after a size problem, as it always has; an existing
  // destination stays as it was.
  const bool whole =
      outcome == Outcome::converted || (outcome == Outcome::size_unsupported &&
                                        dst.state != OutputState::replacing);
  if (!whole) {
    discard_output(dst);  // an interruption noted ends the program here
    return true;
  }
  // An interruption noted by the end of it ends the program there: what is
  // on disk is final.
  if (commit_output(dst, conversion.why)) {
    return true;
  }
  if (outcome == Outcome::converted) {
    outcome = Outcome::write_failed;
  }
  return false;
}

// Says what the conversion came to.
void say_outcome(const Conversion& conversion, bool created,
                 const RunNames& names, std::FILE* out,
                 std::FILE* progress_to) {
  switch (conversion.outcome) {
    case Outcome::converted:
      print_file_message(out, kOutputWritten, names.dst);
      break;
    case Outcome::size_unsupported:
      // The empty file comes first, as the destination is made before the
      // image is measured: where it could not be made, that is the problem
      // to report.
      if (!created) {
        print_file_message(out, kCannotCreateDestination, names.dst);
        say_reason(progress_to, names.dst, conversion.why);
        break;
      }
      print_message(out, kUnsupportedSize);
      say_size_problem(progress_to, names.src, conversion);
      break;
    case Outcome::read_failed:
      print_file_message(out, kReadFailed, names.src);
      break;
    case Outcome::write_failed:
      print_file_message(out, kWriteFailed, names.dst);
      say_reason(progress_to, names.dst, conversion.why);
      break;
    case Outcome::interrupted:
      break;  // the program has ended by now
  }
}

}  // namespace

Conversion convert_and_report(File src, Output& dst,
                              std::uint32_t start_address,
                              std::span<std::uint8_t> records,
                              const char* src_name, const char* dst_name,
                              std::FILE* out, std::FILE* progress_to) {
  Progress progress = start_progress(progress_to, std::nullopt);
  Conversion conversion = convert_files(std::move(src), *dst.file,
                                        start_address, records, &progress);
  clear_progress(progress);
  const bool created = publish(conversion, dst);
  say_outcome(conversion, created, {src_name, dst_name}, out, progress_to);
  return conversion;
}

int run_varnel(std::span<const char* const> args, std::FILE* out,
               std::FILE* progress_to) {
  print_message(out, kBanner);
  if (args.size() != kArgumentCount) {
    print_message(out, kUsage);
    return 0;
  }
  const std::optional<std::uint32_t> start_address =
      parse_start_address(args[0]);
  if (!start_address) {
    print_message(out, kInvalidStartAddress);
    say_address_slip(progress_to, args[0]);
    return 0;
  }
  const RunNames names{args[1], args[2]};
  // The memory of the whole run is had before any file is opened: without
  // it, nothing can be made, and nothing has been touched.
  const CopyMemory memory = allocate_for_copies(kBatchBytes);
  if (memory.bytes.empty()) {
    print_file_message(out, kCannotCreateDestination, names.dst);
    say_reason(progress_to, names.dst,
               std::make_error_code(std::errc::not_enough_memory));
    return 0;
  }
  std::error_code why;
  File src = open_input(names.src, why);
  if (!src) {
    print_file_message(out, kCannotOpenSource, names.src);
    say_reason(progress_to, names.src, why);
    return 0;
  }
  // An interruption ends the program at once until the record file is
  // opened, which from then on takes care of one itself.
  Output dst;
  if (!open_record_file(*src, names, out, progress_to, dst)) {
    return 0;
  }
  const Conversion conversion =
      convert_and_report(std::move(src), dst, *start_address, memory.bytes,
                         names.src, names.dst, out, progress_to);
  if (conversion.outcome == Outcome::converted) {
    say_what_was_written(progress_to,
                         {args[0], *start_address, names.src, names.dst},
                         conversion);
  }
  return 0;
}

}  // namespace varnel
