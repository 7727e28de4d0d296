#include "check/check.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>

#include "check/check_run.h"
#include "check/compare_image.h"
#include "check/flash_image.h"
#include "check/options.h"
#include "check/placement.h"
#include "check/problems.h"
#include "check/record_files.h"
#include "check/record_input.h"
#include "check/report.h"
#include "check/restore.h"
#include "check/verify.h"
#include "console/console_output.h"
#include "console/quoting.h"
#include "files/owned_memory.h"

namespace varnel {
namespace {

constexpr char kUsage[] =
    "usage: varnel-check [OPTION]... [--] RECORD_FILE...\n"
    "       varnel-check [OPTION]... [-f] -o IMAGE [--] RECORD_FILE\n"
    "       varnel-check [OPTION]... -c IMAGE [--] RECORD_FILE\n"
    "       varnel-check [OPTION]... [-f] --flash-image OUT [--fill XX] [--]\n"
    "                    RECORD_FILE\n"
    "       varnel-check -h | --help | --version\n"
    "OPTION: --list or -q, --all-faults, --at ADDR, --within START-END\n";

constexpr char kTryHelp[] = "Try \"varnel-check --help\" for more.\n";

constexpr char kDescription[] =
    "Checks every record of each record file written by varnel, and reports\n"
    "on each file. With -o, also writes the data of the records of one\n"
    "record file back out as the raw image; with -c, compares it with an\n"
    "image; with --flash-image, writes what the flash holds once every\n"
    "record is written at its address. \"-\" names standard input, and as\n"
    "the image to write, standard output (the report then goes to standard\n"
    "error).\n"
    "\n"
    "A record file is valid when every record in it is right. The format has\n"
    "no record count and no end mark: a file cut between two records is\n"
    "valid too. To know that nothing is missing, compare it with the dump it\n"
    "was made from (--compare IMAGE); to know that it is where the flash\n"
    "needs it, give that address (--at ADDR).\n"
    "\n"
    "Options, before the file names:\n"
    "  --list              print a line per record as it is verified: its\n"
    "                      number, its byte offset in the file, and in\n"
    "                      hexadecimal its address, its length and its data\n"
    "                      checksum\n"
    "  -q, --quiet         print no report: only the error lines, on\n"
    "                      standard error, and the exit status\n"
    "  --all-faults        read on past each wrong record at the next record\n"
    "                      found (in a file from varnel, 8201 bytes after\n"
    "                      the start of the wrong one; elsewhere, the bytes\n"
    "                      skipped are said), and name every wrong record\n"
    "                      (the first 100), then how many records are wrong;\n"
    "                      with -c, --at and --within, name every record\n"
    "                      that differs or is out of place, not the first\n"
    "  -o, --output IMAGE  write the image of the record file to IMAGE,\n"
    "                      whole or not at all; a file that holds data is\n"
    "                      not replaced without --force, a record file never\n"
    "  -c, --compare IMAGE\n"
    "                      compare the data of the records, in file order,\n"
    "                      with IMAGE (\"-\": standard input), and name the\n"
    "                      first difference, or the address of the data\n"
    "                      found equal; nothing is written\n"
    "  --flash-image OUT   write to OUT, whole or not at all, the flash from\n"
    "                      the lowest address the records use to the\n"
    "                      highest, a later record over an earlier one\n"
    "  --fill XX           the byte, two hexadecimal digits, for the\n"
    "                      addresses of the flash image that no record\n"
    "                      writes: FF, erased flash, unless given\n"
    "  -f, --force         let the image replace a file that holds data, or\n"
    "                      write over what a file reached through a\n"
    "                      descriptor (-o -, /dev/fd/N) holds from where it\n"
    "                      stands\n"
    "  --at ADDR           the records must form one run from ADDR: the\n"
    "                      start address as varnel reads it (hexadecimal;\n"
    "                      a record keeps its last six digits); name the\n"
    "                      first record that does not\n"
    "  --within START-END  every record must lie within the addresses from\n"
    "                      START to END (hexadecimal, both included), no\n"
    "                      two over the same address, and no run past\n"
    "                      FFFFFF; name the first record that does not\n"
    "  -h, --help          print this help\n"
    "  --version           print the version\n"
    "  --                  end the options: the names after it may start\n"
    "                      with '-'\n"
    "\n"
    "Exit status: 0 every file valid (and the image written, or found equal);\n"
    "2 a file could not be checked (wrong arguments, a file that cannot be\n"
    "read, an image or a report that cannot be written, an image on\n"
    "standard output that is not whole); otherwise 1 a file with a wrong\n"
    "record or no record at all (or, with -o, records that form more than\n"
    "one run; with -c, a difference; with --at or --within, a record out of\n"
    "place).\n";

// The status of a run that checked several files: the worst of them.
int worse(int a, int b) { return std::max(a, b); }

// Before the first line that a file's check writes on standard output: an
// empty line if an earlier file's did, so that each file's listing and
// report stand apart. (Error lines, on standard error, stay as they are.)
void separate(CheckRun& run) {
  if (run.printed) {
    run.report_lost = !write_text(run.out, "\n") || run.report_lost;
  }
  run.printed = true;
}

// After the problem with a file that does not begin with a record: how to
// mend the slip it may be. The second of two names was, before -o, the image
// to write; any other such file may be an image checked as a record file.
void hint_at_start(const Verification& verification, const char* name,
                   bool maybe_image, const CheckRun& run) {
  if (maybe_image && begins_without_record(verification)) {
    // Only an empty file is replaced without --force; the hint works as
    // given.
    const bool empty = verification.verdict == Verdict::valid;
    say_hint(
        run.out, run.err,
        empty ? "to write the image, use -o " + escaped(name)
              : "to write the image over it, use --force -o " + escaped(name));
  } else if (may_be_image(verification)) {
    say_hint(run.out, run.err, kImageHint);
  }
}

// Reports on the record file `name` as the walk found it; the status to end
// with.
int report_on(const char* name, const Verification& verification,
              bool maybe_image, CheckRun& run) {
  const Options& options = *run.options;
  if (verification.verdict != Verdict::valid ||
      verification.summary.records == 0) {
    const int status =
        verification.verdict != Verdict::valid
            ? report_not_valid(verification, name, nullptr, run.out, run.err)
            : report_no_records(name, run.out, run.err);
    hint_at_start(verification, name, maybe_image, run);
    return status;
  }
  if (!options.quiet) {
    if (!options.list) {
      separate(run);
    }
    run.report_lost = !print_report(run.out, name, verification.summary) ||
                      !text_reached(run.out) || run.report_lost;
    if (run.report_lost) {
      return kCheckFailed;
    }
  }
  return report_misplaced(run.walk->placement, name, options.all_faults,
                          verification.summary.records, run.out, run.err);
}

// Checks one record file and reports on it; notes in `run` when some of the
// report or listing could not be written, which then ends the run, and once
// anything was. With `maybe_image`, the file is the second of two, where the
// image was named before -o: if it does not exist or does not begin with a
// record, a hint says how to write it.
int check_file(const char* name, bool maybe_image, CheckRun& run) {
  const File records = open_named_input(
      name, run.out, run.err,
      maybe_image ? "(to write the image, use -o " + escaped(name) + ")" : "");
  if (!records) {
    return kCheckFailed;
  }
  if (run.options->list) {
    separate(run);  // the listing starts at once
  }
  const Verification verification =
      verify_with_progress(name, *records, *run.walk, run.err);
  run.report_lost =
      run.report_lost || verification.verdict == Verdict::listing_failed;
  return report_on(name, verification, maybe_image, run);
}

// Checks each record file named on its own: one that is wrong or cannot be
// read does not stop the others, but a report that cannot be written stops
// them all: it would tell nobody. Two names were, before -o, a record file
// and its image (never standard input, which -o does not take). The worst
// status of them.
int check_files(CheckRun& run) {
  const std::span<const char* const> names = run.options->record_names;
  int status = kCheckValid;
  for (std::size_t i = 0; i < names.size() && !run.report_lost; ++i) {
    const bool maybe_image =
        names.size() == 2 && i == 1 && !is_standard_input(names[i]);
    status = worse(status, check_file(names[i], maybe_image, run));
  }
  return status;
}

// Does what the options ask with the record files named, through `walk`,
// `window` (kCompareWindowSize bytes, for -c) and `flash` (for
// --flash-image), set aside before; the status to end with.
int check_named(const Options& options, const Walk& walk, std::uint8_t* window,
                FlashImage& flash, std::FILE* out, std::FILE* err) {
  CheckRun run{&options, &walk, out, err};
  const char* const first = options.record_names.front();
  int status = kCheckValid;
  if (options.image_name != nullptr) {
    status = restore(first, nullptr, run);
  } else if (options.flash_name != nullptr) {
    status = restore(first, &flash, run);
  } else if (options.compare_name != nullptr) {
    status = compare(first, {window, kCompareWindowSize}, run);
  } else {
    status = check_files(run);
  }
  // The report is the answer: if it could not be written, nothing was told.
  std::FILE* const report = report_stream(options, out, err);
  if (!text_reached(report) || run.report_lost) {
    return report_not_written(report, err);
  }
  return status;
}

using Memory = OwnedMemory<std::uint8_t>;

// Says that there is not enough memory for what `what` needs.
void say_no_memory(const std::string& what, std::FILE* out, std::FILE* err) {
  say_problem(out, err,
              "cannot allocate " + what + ": " +
                  std::make_error_code(std::errc::not_enough_memory).message());
}

// Memory of `size` bytes for what `what` needs, set aside before any file is
// opened; null after saying that there is not enough.
Memory set_aside(std::size_t size, const std::string& what, std::FILE* out,
                 std::FILE* err) {
  Memory memory(static_cast<std::uint8_t*>(std::malloc(size)));
  if (!memory) {
    say_no_memory(what, out, err);
  }
  return memory;
}

// `memory` made `size` bytes long, its bytes kept; false, after saying that
// there is not enough memory for what `what` needs, when it stays as it was.
bool grow(Memory& memory, std::size_t size, const std::string& what,
          std::FILE* out, std::FILE* err) {
  void* const grown = std::realloc(memory.get(), size);
  if (grown == nullptr) {
    say_no_memory(what, out, err);
    return false;
  }
  (void)memory.release();  // moved into `grown`
  memory.reset(static_cast<std::uint8_t*>(grown));
  return true;
}

// The memory of a whole run, had before any file is opened.
struct RunMemory {
  Memory buffer;        // what the record files are read through
  Memory window;        // what -c reads its image through
  FlashImage flash;     // what --flash-image gathers
  Placement placement;  // what --at and --within look at
};

// Sets aside in `memory` what `options` need, and sets `walk` up to walk
// the record files with it; false after saying what there is not enough
// memory for.
bool set_aside_run_memory(const Options& options, RunMemory& memory, Walk& walk,
                          std::FILE* out, std::FILE* err) {
  memory.buffer =
      set_aside(kReadBufferSize, "the buffer for reading (1 MiB)", out, err);
  if (!memory.buffer) {
    return false;
  }
  // --all-faults holds the longest record whole, to go back over it: in the
  // same buffer, made longer, whose pages are only touched as they are used.
  const std::size_t buffer_size =
      kReadBufferSize + (options.all_faults ? kAllFaultsMemory : 0);
  if (options.all_faults &&
      !grow(memory.buffer, buffer_size, "the memory of --all-faults (16 MiB)",
            out, err)) {
    return false;
  }
  walk.buffer = {memory.buffer.get(), buffer_size};
  // The listing goes where the report goes.
  walk.listing = options.list ? report_stream(options, out, err) : nullptr;
  walk.all_faults = options.all_faults;
  if (options.compare_name != nullptr) {
    memory.window = set_aside(kCompareWindowSize,
                              "the buffer of --compare (1 MiB)", out, err);
    if (!memory.window) {
      return false;
    }
  }
  if (options.flash_name != nullptr &&
      !make_flash_image(memory.flash, options.fill)) {
    say_no_memory("the memory of --flash-image (18 MiB)", out, err);
    return false;
  }
  if (placement_asked(options)) {
    if (!make_placement(memory.placement, options)) {
      say_no_memory("the memory of --within (2 MiB at most)", out, err);
      return false;
    }
    walk.placement = &memory.placement;
  }
  return true;
}

// The answer to --help or --version: only its own output can fail.
int print_and_exit(std::FILE* out, std::FILE* err, const std::string& text) {
  if (!write_text(out, text) || !text_reached(out)) {
    return report_not_written(out, err);
  }
  return kCheckValid;
}

int print_usage(const Options& options, std::FILE* err) {
  (void)print_text(err, "varnel-check: %s\n%s%s", options.problem.c_str(),
                   kUsage, kTryHelp);
  return kCheckFailed;
}

}  // namespace

int run_check(std::span<const char* const> args, std::FILE* out,
              std::FILE* err) {
  const Options options = parse_options(args);
  switch (options.request) {
    case Request::help:
      return print_and_exit(out, err, std::string(kUsage) + kDescription);
    case Request::version:
      return print_and_exit(out, err, "varnel-check " VARNEL_VERSION "\n");
    case Request::usage:
      return print_usage(options, err);
    case Request::check:
      break;
  }
  RunMemory memory;
  Walk walk;
  if (!set_aside_run_memory(options, memory, walk, out, err)) {
    return kCheckFailed;
  }
  return check_named(options, walk, memory.window.get(), memory.flash, out,
                     err);
}

}  // namespace varnel
