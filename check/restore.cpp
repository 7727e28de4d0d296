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
#include "files/file_checks.h"
#include "files/output_file.h"
#include "files/stream_files.h"
#include "files/stream_position.h"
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
constexpr OutputRules kImageRules{kHeaderSize, replaceable_unless_data,
                                  interrupted};
constexpr OutputRules kForcedImageRules{kHeaderSize, replaceable_forced,
                                        interrupted};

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
    case Destination::descriptor:
      // A file opened for it (/dev/fd/3 with 3>image.fls) is written
      // through.
      if (!found.descriptor_is_file) {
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
  if (found.kind != Destination::descriptor) {
    return with_reason("cannot create", "-", found.error);
  }
  if (found.block_device) {
    return "\"-\" is a block device: no image is written to a device";
  }
  return std::nullopt;
}

// Finds, in `found`, where the image goes: the reason it cannot go there, or
// nothing. Its name is looked up once; standard output is taken as it is.
std::optional<std::string> destination_refused(const char* name,
                                               const char* image,
                                               std::FILE* out, std::FILE* err,
                                               DestinationFound& found) {
  if (is_standard_output(image)) {
    found = find_stream_destination(out);
    return standard_output_refused(out, err, found);
  }
  // Standard input is compared by what it reads, whatever its name.
  if (is_standard_input(name) ? same_file_as_standard_input(image)
                              : same_file(name, image)) {
    return quoted(image) + " is the record file itself";
  }
  found = find_destination(image);
  // Standard output and error are judged by what they are, not by their
  // numbers: /dev/fd/3 with 3>&1 is standard output too.
  if (stream_writes_to(out, found) || stream_writes_to(err, found)) {
    return quoted(image) + " is where the report goes";
  }
  return image_refused(image, found);
}

// The line for an image that the rules refuse, or that could not be opened.
// `in_place`: a file reached through a descriptor, written as it stands.
std::string not_opened(const char* image, const Output& output, bool in_place) {
  switch (output.replaceable) {
    case Replaceable::wrong_kind:
      return quoted(image) +
             " is a record file: not replaced (remove it first to replace it)";
    case Replaceable::holds_data:
      return in_place ? quoted(image) +
                            " holds data: not written over (--force writes "
                            "over it)"
                      : quoted(image) +
                            " already exists: not replaced (--force replaces "
                            "it)";
    case Replaceable::yes:
      break;
  }
  return with_reason("cannot create", image, output.error);
}

// The walk of `records` that writes an image to `output` through `batch`:
// the data of the one run as it is read, or, with `flash`, what the records
// write at their addresses, gathered there; streamed while they form one
// run, where the image is a new file and the record file can be read again.
Walk image_walk(const Walk& base, FlashImage* flash, ImageBatch& batch,
                std::FILE* records, const Output& output) {
  Walk walk = base;
  if (flash == nullptr) {
    walk.image = &batch;
    return walk;
  }
  walk.data = [flash](const DataPiece& piece) {
    return flash_piece(*flash, piece);
  };
  if (output.way == OutputWay::replace) {
    if (const std::optional<std::uint64_t> start = stream_position(records)) {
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
  const Options* options = nullptr;
  const Walk* walk = nullptr;   // as the options ask for it
  FlashImage* flash = nullptr;  // for --flash-image
  std::FILE* report = nullptr;  // the report: standard output or error
  std::FILE* err = nullptr;
  Output output;
  ImageBatch batch;  // every byte of the image goes through here
};

// Throws away what can be: an image that has not taken its name. An
// interruption noted by then ends the program there, with nothing more said.
void give_up(Restoring& restoring) {
  discard_output(restoring.output);
  stop_catching_interruptions();
}

// A failure once some of the image has gone where it cannot be taken back
// (standard output, a file written as it stands): whatever it was, the
// status is 2, and a line says how much of the image is there.
int not_whole(Restoring& restoring, int status) {
  if (restoring.output.way != OutputWay::direct ||
      restoring.batch.written == 0) {
    return status;
  }
  say_problem(restoring.report, restoring.err,
              quoted(restoring.image) + ": " +
                  counted(restoring.batch.written, "byte") +
                  " of the image written before this: it is not whole");
  return kCheckFailed;
}

// For records that did not all check out, or hold none: says so, and the
// status to end with.
int not_restored(Restoring& restoring, const Verification& verification,
                 bool& report_lost) {
  give_up(restoring);
  std::FILE* const out = restoring.report;
  if (verification.verdict != Verdict::valid) {
    report_lost = verification.verdict == Verdict::listing_failed;
    say_flash_fault(restoring.flash, restoring.name, out, restoring.err);
    const int status = report_not_valid(verification, restoring.name,
                                        restoring.image, out, restoring.err);
    if (may_be_image(verification)) {
      say_hint(out, restoring.err, kImageHint);
    }
    return not_whole(restoring, status);
  }
  return report_no_records(restoring.name, out, restoring.err);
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

// Records that --at or --within find out of place are not restored: says
// so, and false, where there are any.
bool placed_as_asked(Restoring& restoring, const Summary& summary) {
  const Walk& walk = *restoring.walk;
  if (report_misplaced(walk.placement, restoring.name,
                       restoring.options->all_faults, summary.records,
                       restoring.report, restoring.err) == kCheckValid) {
    return true;
  }
  give_up(restoring);
  say_problem(restoring.report, restoring.err,
              quoted(restoring.name) + ": not restored: " +
                  counted(walk.placement->count, "record") + " out of place");
  return false;
}

// The records all checked out: writes the flash image, reports, and gives
// the image its name. The status to end with.
int publish(Restoring& restoring, const Summary& summary, bool& report_lost) {
  std::FILE* const out = restoring.report;
  std::FILE* const err = restoring.err;
  const char* const image = restoring.image;
  FlashImage* const flash = restoring.flash;
  if (flash != nullptr && !write_flash_image(*flash, restoring.batch)) {
    give_up(restoring);
    say_problem(out, err,
                with_reason("error writing", image, restoring.batch.error));
    return not_whole(restoring, kCheckFailed);
  }
  report_lost =
      !restoring.options->quiet && !print_report(out, restoring.name, summary);
  if (!placed_as_asked(restoring, summary)) {
    return not_whole(restoring, kCheckInvalid);
  }
  if (flash == nullptr && summary.run_count > 1) {
    give_up(restoring);
    say_problem(out, err,
                quoted(restoring.name) + ": not restored: the records form " +
                    std::to_string(summary.run_count) + " runs, not one");
    say_hint(
        out, err,
        "to write what the flash holds, use --flash-image " + escaped(image));
    return not_whole(restoring, kCheckInvalid);
  }
  // The report is the answer: unless it has been told, there is no image.
  // (What went wrong is said at the end, as for any report.)
  if (report_lost || !reached(out)) {
    report_lost = true;
    give_up(restoring);
    return kCheckFailed;
  }
  if (!commit_output(restoring.output)) {
    stop_catching_interruptions();  // the temporary file is gone already
    say_problem(out, err,
                with_reason("error writing", image, restoring.output.error));
    return kCheckFailed;
  }
  // The image has its name: an interruption from here on leaves it.
  stop_catching_interruptions();
  if (!restoring.options->quiet) {
    report_lost = !say_written(restoring);
  }
  return kCheckValid;
}

}  // namespace

std::FILE* report_stream(const Options& options, std::FILE* out,
                         std::FILE* err) {
  const char* const image =
      options.image_name != nullptr ? options.image_name : options.flash_name;
  return image != nullptr && is_standard_output(image) ? err : out;
}

int restore(const char* name, const char* image, const Options& options,
            const Walk& base, FlashImage* flash, std::FILE* out, std::FILE* err,
            bool& report_lost) {
  Restoring restoring;
  restoring.name = name;
  restoring.image = image;
  restoring.options = &options;
  restoring.walk = &base;
  restoring.flash = flash;
  restoring.report = report_stream(options, out, err);
  restoring.err = err;
  DestinationFound found;
  if (const std::optional<std::string> refused =
          destination_refused(name, image, out, err, found)) {
    say_problem(restoring.report, err, *refused);
    return kCheckFailed;
  }
  std::FILE* records = open_record_file(name, restoring.report, err);
  if (records == nullptr) {
    return kCheckFailed;
  }
  // Standard output, taken as it is, must not be the record file either.
  if (is_standard_output(image) && streams_meet(records, out)) {
    close_record_file(name, records);
    say_problem(restoring.report, err, "\"-\" is the record file itself");
    return kCheckFailed;
  }
  const bool in_place = found.kind == Destination::descriptor;
  catch_interruptions();
  if (!open_output(std::move(found),
                   options.force ? kForcedImageRules : kImageRules,
                   restoring.output)) {
    close_record_file(name, records);
    stop_catching_interruptions();  // an open cut short made nothing
    say_problem(restoring.report, err,
                not_opened(image, restoring.output, in_place));
    return kCheckFailed;
  }
  restoring.batch.file = restoring.output.file.get();
  const Verification verification = verify_with_progress(
      name, records,
      image_walk(base, flash, restoring.batch, records, restoring.output), err);
  close_record_file(name, records);
  if (interrupted()) {
    give_up(restoring);
  }
  if (verification.verdict != Verdict::valid ||
      verification.summary.records == 0) {
    return not_restored(restoring, verification, report_lost);
  }
  return publish(restoring, verification.summary, report_lost);
}

}  // namespace varnel
