#include "check/restore.h"

#include <cinttypes>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "check/check.h"
#include "check/image_output.h"
#include "check/placement.h"
#include "check/problems.h"
#include "check/record_files.h"
#include "check/report.h"
#include "console/console_output.h"
#include "console/interruption.h"
#include "console/quoting.h"
#include "console/terminal.h"
#include "files/destination.h"
#include "files/input_file.h"
#include "files/output_errors.h"
#include "files/output_file.h"
#include "files/standard_streams.h"
#include "records/record_format.h"
#include "records/record_reader.h"

namespace varnel {
namespace {

// varnel-check replaces only what it makes: never a record file, which a
// slip of the names would destroy; and, unless --force lets it, nothing that
// holds data: a dump given as the image is the user's original.
Replaceable replaceable_unless_data(std::span<const std::uint8_t> first) {
  if (begins_with_record_header(first)) {
    return Replaceable::wrong_kind;
  }
  return first.empty() ? Replaceable::yes : Replaceable::holds_data;
}

Replaceable replaceable_forced(std::span<const std::uint8_t> first) {
  return begins_with_record_header(first) ? Replaceable::wrong_kind
                                          : Replaceable::yes;
}

// A record file is told by its first record header.
constexpr OutputRules kImageRules{kHeaderSize, replaceable_unless_data};
constexpr OutputRules kForcedImageRules{kHeaderSize, replaceable_forced};

bool is_standard_output(const char* image) {
  return std::string_view(image) == "-";
}

// What the name given for the image leads to is refused, when it is not a
// file that can be replaced or made: the reason, or nothing.
std::optional<std::string> image_refused(const char* image,
                                         const DestinationFound& found) {
  switch (found.kind) {
    case Destination::nothing:
    case Destination::regular_file:
      return std::nullopt;
    case Destination::own_descriptor:
    case Destination::open_elsewhere:
      // A file opened for it (/dev/fd/3 with 3>image.fls) is written
      // through.
      if (found.facts.kind != FileKind::regular) {
        return quoted(image) + " is not a regular file";
      }
      return std::nullopt;
    case Destination::directory:
      return quoted(image) + " is a directory";
    case Destination::dangling_link:
      return quoted(image) + " is a symbolic link to a file that is not there";
    case Destination::other:
      return quoted(image) + " is not a regular file";
    case Destination::unusable:
      break;
  }
  return with_reason("cannot create", image, found.error);
}

// Standard output as the image (-o -) is refused where a person would see
// the bytes, where the report would be mixed into them, where it cannot be
// written, and where it is a device that holds data of its own: the reason,
// or nothing. Anything else, a pipe, a file, /dev/null, is written.
std::optional<std::string> standard_output_refused(
    std::FILE* out, std::FILE* err, const DestinationFound& found) {
  if (is_terminal(out)) {
    return "\"-\" is a terminal: the image goes to a file or a pipe";
  }
  if (streams_meet(out, err)) {
    return "\"-\" is where standard error goes: the report would be mixed "
           "into the image";
  }
  if (found.kind != Destination::own_descriptor) {
    return with_reason("cannot create", "-", found.error);
  }
  if (found.facts.kind == FileKind::block_device) {
    return "\"-\" is a block device: no image is written to a device";
  }
  return std::nullopt;
}

// Finds, in `found`, where the image goes, for the record file held as
// `records` (null where it could not be opened): the reason it cannot go
// there, or nothing. Its name is looked up once; standard output is taken
// as it is.
std::optional<std::string> destination_refused(const char* image,
                                               const OpenFile* records,
                                               std::FILE* out, std::FILE* err,
                                               DestinationFound& found) {
  if (is_standard_output(image)) {
    found = find_stream_destination(out);
    return standard_output_refused(out, err, found);
  }
  found = find_destination(image);
  // Standard input is compared by what it reads, whatever its name.
  if (records != nullptr && share_bytes(records->facts, found.facts)) {
    return quoted(image) + " is the record file itself";
  }
  // Standard output and error are judged by what they are, not by their
  // numbers: /dev/fd/3 with 3>&1 is standard output too.
  if (stream_writes_to(out, found) || stream_writes_to(err, found)) {
    return quoted(image) + " is where the report goes";
  }
  return image_refused(image, found);
}

// The line for an image that the rules refuse (`why`), or that could not be
// opened. `in_place`: a file reached through a descriptor, written as it
// stands.
std::string not_opened(const char* image, const std::error_code& why,
                       bool in_place) {
  if (why == make_error_code(Refused::wrong_kind)) {
    return quoted(image) +
           " is a record file: not replaced (remove it first to replace it)";
  }
  if (why == make_error_code(Refused::holds_data)) {
    return in_place ? quoted(image) +
                          " holds data: not written over (--force writes "
                          "over it)"
                    : quoted(image) +
                          " already exists: not replaced (--force replaces "
                          "it)";
  }
  return with_reason("cannot create", image, why);
}

// The walk of `records` that writes an image to `output` through `batch`:
// the data of the one run as it is read, or, with `flash`, what the records
// write at their addresses, gathered there; streamed while they form one
// run, where the image is a new file and the record file can be read again.
Walk image_walk(const Walk& base, FlashImage* flash, ImageBatch& batch,
                OpenFile& records, const Output& output) {
  Walk walk = base;
  if (flash == nullptr) {
    walk.image = &batch;
    return walk;
  }
  walk.data = [flash](const DataPiece& piece) {
    return flash_piece(*flash, piece);
  };
  std::error_code untold;  // the flash is gathered whole then
  if (takes_a_name(output)) {
    if (const std::optional<std::uint64_t> start =
            file_position(records, untold)) {
      stream_flash_image(*flash, records, *start, batch);
      walk.image = &batch;
    }
  }
  return walk;
}

// Says why the flash image stopped the walk of the record file `name`, if
// it did.
void say_flash_fault(const FlashImage* flash, const char* name, std::FILE* out,
                     std::FILE* err) {
  if (flash == nullptr) {
    return;
  }
  switch (flash->fault) {
    case FlashFault::read_failed:
      say_problem(out, err, with_reason("error reading", name, flash->error));
      break;
    case FlashFault::changed:
      say_problem(out, err, quoted(name) + " changed while it was read");
      break;
    case FlashFault::none:
      break;
  }
}

// One restore under way.
struct Restoring {
  const char* name = nullptr;   // of the record file
  const char* image = nullptr;  // as given
  CheckRun* run = nullptr;
  FlashImage* flash = nullptr;  // for --flash-image
  std::FILE* report = nullptr;  // the report: standard output or error
  File records;
  Output output;
  // Written as it stands (standard output, a file through a descriptor):
  // what is written cannot be taken back.
  bool in_place = false;
  ImageBatch batch;  // every byte of the image goes through here
};

// A failure once some of the image has gone where it cannot be taken back
// (standard output, a file written as it stands): whatever it was, the
// status is 2, and a line says how much of the image is there.
int not_whole(Restoring& restoring, int status) {
  if (!restoring.in_place || restoring.batch.written == 0) {
    return status;
  }
  say_problem(restoring.report, restoring.run->err,
              quoted(restoring.image) + ": " +
                  counted(restoring.batch.written, "byte") +
                  " of the image written before this: it is not whole");
  return kCheckFailed;
}

// For records that did not all check out, or hold none: throws the image
// away, says so, and the status to end with.
int not_restored(Restoring& restoring, const Verification& verification) {
  discard_output(restoring.output);
  std::FILE* const out = restoring.report;
  std::FILE* const err = restoring.run->err;
  if (verification.verdict != Verdict::valid) {
    restoring.run->report_lost =
        verification.verdict == Verdict::listing_failed;
    say_flash_fault(restoring.flash, restoring.name, out, err);
    const int status = report_not_valid(verification, restoring.name,
                                        restoring.image, out, err);
    if (may_be_image(verification)) {
      say_hint(out, err, kImageHint);
    }
    return not_whole(restoring, status);
  }
  return report_no_records(restoring.name, out, err);
}

// Says what was written, once the image is whole where it goes.
bool say_written(const Restoring& restoring) {
  const FlashImage* const flash = restoring.flash;
  if (flash != nullptr) {
    return print_text(
        restoring.report,
        "flash image written to %s (from %06" PRIX32 " to %06" PRIX32
        ", %s, %s)\n",
        quoted(restoring.image).c_str(), flash->low, flash->high,
        counted(flash->runs, "run").c_str(),
        (counted(filled_bytes(*flash), "byte") + " filled").c_str());
  }
  return print_text(restoring.report, "image written to %s\n",
                    quoted(restoring.image).c_str());
}

// Why the records, all right, are not restored: out of place (--at,
// --within), or, for -o, more than one run. Says so, and the status to end
// with; nothing where they are restored.
std::optional<int> not_as_asked(Restoring& restoring, const Summary& summary) {
  const CheckRun& run = *restoring.run;
  std::FILE* const out = restoring.report;
  const Walk& walk = *run.walk;
  if (report_misplaced(walk.placement, restoring.name, run.options->all_faults,
                       summary.records, out, run.err) != kCheckValid) {
    discard_output(restoring.output);
    say_problem(out, run.err,
                quoted(restoring.name) + ": not restored: " +
                    counted(walk.placement->count, "record") + " out of place");
    return not_whole(restoring, kCheckInvalid);
  }
  if (restoring.flash == nullptr && summary.run_count > 1) {
    discard_output(restoring.output);
    say_problem(out, run.err,
                quoted(restoring.name) + ": not restored: the records form " +
                    std::to_string(summary.run_count) + " runs, not one");
    say_hint(out, run.err,
             "to write what the flash holds, use --flash-image " +
                 escaped(restoring.image));
    return not_whole(restoring, kCheckInvalid);
  }
  return std::nullopt;
}

// The records all checked out: writes the flash image, reports, and gives
// the image its name. The status to end with.
int publish(Restoring& restoring, const Summary& summary) {
  CheckRun& run = *restoring.run;
  std::FILE* const out = restoring.report;
  FlashImage* const flash = restoring.flash;
  if (flash != nullptr && !write_flash_image(*flash, restoring.batch)) {
    discard_output(restoring.output);
    say_problem(
        out, run.err,
        with_reason("error writing", restoring.image, restoring.batch.error));
    return not_whole(restoring, kCheckFailed);
  }
  run.report_lost =
      !run.options->quiet && !print_report(out, restoring.name, summary);
  if (const std::optional<int> status = not_as_asked(restoring, summary)) {
    return *status;
  }
  // The report is the answer: unless it has been told, there is no image.
  // (What went wrong is said at the end, as for any report.)
  if (run.report_lost || !text_reached(out)) {
    run.report_lost = true;
    discard_output(restoring.output);
    return kCheckFailed;
  }
  // The image has its name once this is done: an interruption noted by
  // then ends the program, and from then on leaves it.
  std::error_code why;
  if (!commit_output(restoring.output, why)) {
    say_problem(out, run.err,
                with_reason("error writing", restoring.image, why));
    return kCheckFailed;
  }
  if (!run.options->quiet) {
    run.report_lost = !say_written(restoring);
  }
  return kCheckValid;
}

// Opens the record file, finds where its image goes and opens that: false
// after saying why where any of it cannot be done.
bool open_both(Restoring& restoring) {
  const CheckRun& run = *restoring.run;
  std::error_code why;
  restoring.records = open_named_input(restoring.name, why);
  DestinationFound found;
  if (const std::optional<std::string> refused = destination_refused(
          restoring.image, restoring.records.get(), run.out, run.err, found)) {
    say_problem(restoring.report, run.err, *refused);
    return false;
  }
  if (!restoring.records) {
    say_problem(restoring.report, run.err,
                with_reason("cannot open", restoring.name, why));
    return false;
  }
  // Standard output, taken as it is, must not be the record file either.
  if (is_standard_output(restoring.image) &&
      stream_meets(run.out, *restoring.records)) {
    say_problem(restoring.report, run.err, "\"-\" is the record file itself");
    return false;
  }
  const bool in_place = found.kind == Destination::own_descriptor ||
                        found.kind == Destination::open_elsewhere;
  if (!open_output(std::move(found),
                   run.options->force ? kForcedImageRules : kImageRules,
                   restoring.output, why)) {
    say_problem(restoring.report, run.err,
                not_opened(restoring.image, why, in_place));
    return false;
  }
  restoring.in_place = !takes_a_name(restoring.output);
  restoring.batch.file = restoring.output.file.get();
  return true;
}

}  // namespace

std::FILE* report_stream(const Options& options, std::FILE* out,
                         std::FILE* err) {
  const char* const image =
      options.image_name != nullptr ? options.image_name : options.flash_name;
  return image != nullptr && is_standard_output(image) ? err : out;
}

int restore(const char* name, FlashImage* flash, CheckRun& run) {
  const Options& options = *run.options;
  Restoring restoring;
  restoring.name = name;
  restoring.image = flash != nullptr ? options.flash_name : options.image_name;
  restoring.run = &run;
  restoring.flash = flash;
  restoring.report = report_stream(options, run.out, run.err);
  if (!open_both(restoring)) {
    return kCheckFailed;
  }
  const Verification verification =
      verify_with_progress(name, *restoring.records,
                           image_walk(*run.walk, flash, restoring.batch,
                                      *restoring.records, restoring.output),
                           run.err);
  restoring.records.reset();
  // Once interrupted, nothing more is said: throwing the image away ends
  // the program.
  if (interrupted()) {
    discard_output(restoring.output);
  }
  if (verification.verdict != Verdict::valid ||
      verification.summary.records == 0) {
    return not_restored(restoring, verification);
  }
  return publish(restoring, verification.summary);
}

}  // namespace varnel
