#include "check/compare_image.h"

#include <algorithm>
#include <cinttypes>
#include <string>

#include "check/check.h"
#include "check/compare.h"
#include "check/problems.h"
#include "check/record_files.h"
#include "check/report.h"
#include "console/console_output.h"
#include "console/quoting.h"
#include "files/file.h"

namespace varnel {
namespace {

// The line for a record whose data differs from the image.
std::string difference_line(const Difference& difference, const char* image) {
  char line[160];
  (void)std::snprintf(line, sizeof line,
                      " at offset 0x%" PRIX64 " (address %06" PRIX32 ")",
                      difference.offset, difference.address);
  return "record " + std::to_string(difference.record) + " differs from " +
         quoted(image) + line;
}

// Says how the image differs from the data of the `records` records: the
// first record that differs, or with comparison.every each of them (the
// first kFaultsKept), how many more and how many of all; then by how much
// the image is longer or shorter. Whether they differ at all.
bool say_differences(const CompareResult& result, const Comparison& comparison,
                     const char* image, std::uint64_t records, std::FILE* out,
                     std::FILE* err) {
  const std::vector<Difference>& differences = comparison.differences;
  const std::size_t lines = comparison.every
                                ? differences.size()
                                : std::min<std::size_t>(differences.size(), 1);
  for (std::size_t i = 0; i < lines; ++i) {
    say_problem(out, err, difference_line(differences[i], image));
  }
  if (comparison.every && comparison.differing > 0) {
    if (comparison.differing > lines) {
      say_problem(out, err,
                  "... and " +
                      counted(comparison.differing - lines, "more record") +
                      " that differ");
    }
    say_problem(out, err,
                "records that differ from " + quoted(image) + ": " +
                    std::to_string(comparison.differing) + " of " +
                    std::to_string(records));
  }
  if (result.likeness == Likeness::longer ||
      result.likeness == Likeness::shorter) {
    say_problem(
        out, err,
        quoted(image) + " is " + counted(result.bytes, "byte") +
            (result.likeness == Likeness::longer ? " longer" : " shorter"));
  }
  return comparison.differing > 0 || result.likeness != Likeness::equal;
}

// Walks the record file `name`, open as `records`, comparing the data of
// its records with the image that `comparison` reads, and then the rest of
// the image, to count it.
Verification compare_walk(const char* name, OpenFile& records, const Walk& base,
                          Comparison& comparison, CompareResult& result,
                          std::FILE* err) {
  Walk walk = base;
  walk.data = [&comparison](const DataPiece& piece) {
    return compare_piece(comparison, piece);
  };
  const Verification verification =
      verify_with_progress(name, records, walk, err);
  if (verification.verdict == Verdict::valid &&
      verification.summary.records > 0) {
    result = finish_comparison(comparison, verification.summary.data_bytes);
  }
  return verification;
}

// The lines for a record file that is not valid, or could not be read
// through, and whose data is therefore not compared; the status to end with.
int report_not_compared(const Verification& verification, const char* name,
                        std::FILE* out, std::FILE* err) {
  const int status = report_not_valid(verification, name, nullptr, out, err);
  // The names the other way round: the image where the record file goes.
  if (may_be_image(verification)) {
    say_hint(out, err,
             "it does not begin with a record: it may be an image; -c "
             "takes the image first: -c IMAGE RECORD_FILE");
  }
  return status;
}

// Says what the comparison of the valid record file `name` found, after its
// report: where its records lie, and how the image differs; the status to
// end with.
int say_compared(const char* name, const Comparison& comparison,
                 const CompareResult& result, const Summary& summary,
                 CheckRun& run) {
  const Options& options = *run.options;
  // Where the records lie first, as a check without -c says it.
  const int placed =
      report_misplaced(run.walk->placement, name, options.all_faults,
                       summary.records, run.out, run.err);
  if (say_differences(result, comparison, options.compare_name, summary.records,
                      run.out, run.err)) {
    return kCheckInvalid;
  }
  if (placed != kCheckValid || options.quiet) {
    return placed;
  }
  run.report_lost = !print_text(run.out, "holds %s exactly, at %06" PRIX32 "\n",
                                quoted(options.compare_name).c_str(),
                                summary.runs.front().first_address) ||
                    run.report_lost;
  return kCheckValid;
}

}  // namespace

int compare(const char* name, std::span<std::uint8_t> window, CheckRun& run) {
  const char* image_name = run.options->compare_name;
  std::FILE* const out = run.out;
  std::FILE* const err = run.err;
  const File image = open_named_input(image_name, out, err);
  const File records = image ? open_named_input(name, out, err) : nullptr;
  if (!records) {
    return kCheckFailed;
  }
  Comparison comparison;
  comparison.image = image.get();
  comparison.window = window;
  comparison.every = run.options->all_faults;
  if (comparison.every) {
    comparison.differences.reserve(kFaultsKept);
  }
  CompareResult result;
  const Verification verification =
      compare_walk(name, *records, *run.walk, comparison, result, err);
  run.report_lost =
      run.report_lost || verification.verdict == Verdict::listing_failed;
  const Summary& summary = verification.summary;
  if (comparison.failed) {
    say_problem(out, err,
                with_reason("error reading", image_name, comparison.error));
    return kCheckFailed;
  }
  if (verification.verdict != Verdict::valid) {
    return report_not_compared(verification, name, out, err);
  }
  if (summary.records == 0) {
    return report_no_records(name, out, err);
  }
  if (!run.options->quiet) {
    run.report_lost = !print_report(out, name, summary) || run.report_lost;
  }
  return say_compared(name, comparison, result, summary, run);
}

}  // namespace varnel
