/*
 * Turns the results of a walk into the status to end with and into lines on standard error, each
 * prefixed by say_problem. report_not_valid handles a walk that failed or found wrong records, and
 * goes through say_faults when the walk read on past them. report_misplaced handles a valid file
 * whose records lie out of place. The predicates pick out a file that begins without a record, so
 * that a hint can follow its problem.
 */
#include "check/problems.h"

#include <cinttypes>

#include "check/check.h"
#include "console/closed_pipe.h"
#include "console/console_output.h"
#include "console/quoting.h"
#include "records/record_format.h"

namespace varnel {
namespace {

// The line for a wrong record.
void say_fault(const char* name, RecordFault fault, std::uint64_t record,
               std::uint64_t offset, std::FILE* out, std::FILE* err) {
  // snprintf cuts anything longer than the buffer rather than overrunning it.
  char line[160];
  (void)std::snprintf(line, sizeof line,
                      ": record %" PRIu64 " at byte %" PRIu64 ": %s", record,
                      offset, describe(fault));
  say_problem(out, err, quoted(name) + line);
}

// The lines for a file in which the walk read on past its wrong records:
// the first of them, each with the bytes skipped to the next record when
// that had to be searched for, how many more, and how many are wrong of all.
void say_faults(const Verification& verification, const char* name,
                std::FILE* out, std::FILE* err) {
  for (const FaultFound& fault : verification.faults) {
    say_fault(name, fault.fault, fault.record, fault.offset, out, err);
    // skipped counts the bytes searched past after the fault, so the next record starts at offset
    // plus skipped. A fault at byte 100 with 20 skipped names the next record at byte 120.
    if (fault.skipped > 0) {
      char line[160];
      (void)std::snprintf(line, sizeof line,
                          " skipped before record %" PRIu64 " at byte %" PRIu64,
                          fault.record + 1, fault.offset + fault.skipped);
      say_problem(out, err,
                  quoted(name) + ": " + counted(fault.skipped, "byte") + line);
    }
  }
  const std::uint64_t wrong = verification.wrong_records;
  // Only the first faults are kept in faults, so the rest are given as a count.
  if (wrong > verification.faults.size()) {
    say_problem(
        out, err,
        quoted(name) + ": ... and " +
            counted(wrong - verification.faults.size(), "more wrong record"));
  }
  // The total is taken as summary.records plus the wrong ones: 7 right and 3 wrong gives "3 of
  // 10".
  say_problem(out, err,
              quoted(name) + ": wrong records: " + std::to_string(wrong) +
                  " of " +
                  std::to_string(verification.summary.records + wrong));
}

// "270000 to 271FFF": the addresses of a record, which may wrap.
std::string addresses_of(const RecordFields& fields) {
  char text[32];
  (void)std::snprintf(text, sizeof text, "%06" PRIX32 " to %06" PRIX32,
                      fields.address,
                      (fields.address + fields.length - 1) & kField24Mask);
  return text;
}

// What is wrong with where a record lies, in words.
std::string misplacement(const MisplacedRecord& misplaced,
                         const Placement& placement) {
  char text[96];
  switch (misplaced.what) {
    case Misplacement::not_at_start:
      (void)std::snprintf(text, sizeof text,
                          "at %06" PRIX32 ", not at %06" PRIX32
                          " as --at gives",
                          misplaced.fields.address, misplaced.expected);
      return text;
    case Misplacement::second_run:
      (void)std::snprintf(text, sizeof text,
                          "at %06" PRIX32 ", not at %06" PRIX32
                          " where record %" PRIu64 " ends",
                          misplaced.fields.address, misplaced.expected,
                          misplaced.record - 1);
      return text;
    case Misplacement::wraps:
      return addresses_of(misplaced.fields) + ": its run wraps past FFFFFF";
    case Misplacement::outside:
      (void)std::snprintf(text, sizeof text,
                          ": outside %06" PRIX32 " to %06" PRIX32,
                          placement.window->low, placement.window->high);
      return addresses_of(misplaced.fields) + text;
    case Misplacement::overlaps:
      return addresses_of(misplaced.fields) +
             ": over addresses an earlier record uses";
    case Misplacement::none:
      break;
  }
  return "in place";
}

}  // namespace

int report_misplaced(const Placement* placement, const char* name, bool every,
                     std::uint64_t records, std::FILE* out, std::FILE* err) {
  // With no placement asked, or nothing out of place, the file stays valid.
  if (placement == nullptr || placement->count == 0) {
    return kCheckValid;
  }
  const std::uint64_t count = placement->count;
  // Without every, only the first misplaced record is named, and no counts follow it.
  const std::size_t lines = every ? placement->misplaced.size() : 1;
  for (std::size_t i = 0; i < lines; ++i) {
    const MisplacedRecord& misplaced = placement->misplaced[i];
    char where[64];
    (void)std::snprintf(where, sizeof where,
                        ": record %" PRIu64 " at byte %" PRIu64 ": ",
                        misplaced.record, misplaced.offset);
    say_problem(out, err,
                quoted(name) + where + misplacement(misplaced, *placement));
  }
  if (!every) {
    return kCheckInvalid;
  }
  if (count > lines) {
    say_problem(out, err,
                quoted(name) + ": ... and " +
                    counted(count - lines, "more record") + " out of place");
  }
  say_problem(out, err,
              quoted(name) + ": records out of place: " +
                  std::to_string(count) + " of " + std::to_string(records));
  return kCheckInvalid;
}

// text_reached on out comes first, so that what out holds appears before this line.
void say_problem(std::FILE* out, std::FILE* err, const std::string& line) {
  (void)text_reached(out);
  // Nowhere is left to say that this could not be said.
  (void)write_text(err, "varnel-check: " + line + "\n");
}

void say_hint(std::FILE* out, std::FILE* err, const std::string& hint) {
  (void)text_reached(out);
  (void)write_text(err, "(" + hint + ")\n");
}

bool may_be_image(const Verification& verification) {
  const bool header_wrong = verification.fault == RecordFault::record_type ||
                            verification.fault == RecordFault::header_checksum;
  // The first header fails on its type or checksum and no record at all is right, so the file's
  // first bytes are no header.
  return verification.verdict == Verdict::invalid && verification.record == 1 &&
         header_wrong && verification.summary.records == 0;
}

bool begins_without_record(const Verification& verification) {
  const bool too_short = verification.verdict == Verdict::invalid &&
                         verification.record == 1 &&
                         verification.fault == RecordFault::cut_short_in_header;
  // A valid walk that found no records is an empty file.
  const bool empty = verification.verdict == Verdict::valid &&
                     verification.summary.records == 0;
  return may_be_image(verification) || too_short || empty;
}

std::string with_reason(const std::string& what, const char* name,
                        const std::error_code& error) {
  return what + " " + quoted(name) + ": " + error.message();
}

std::string counted(std::uint64_t count, const char* thing) {
  // The plural is made by an added s for every count but 1: "0 records", "1 record".
  return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
}

int report_not_valid(const Verification& verification, const char* name,
                     const char* image_name, std::FILE* out, std::FILE* err) {
  switch (verification.verdict) {
    case Verdict::read_failed:
      say_problem(out, err,
                  with_reason("error reading", name, verification.error));
      return kCheckFailed;
    case Verdict::write_failed:
      say_problem(out, err,
                  with_reason("error writing", image_name, verification.error));
      return kCheckFailed;
    case Verdict::invalid: {
      // A count of wrong records means the walk read on past them, so each kept fault gets its
      // lines. Otherwise the walk stopped at its one fault.
      if (verification.wrong_records > 0) {
        say_faults(verification, name, out, err);
        return kCheckInvalid;
      }
      say_fault(name, verification.fault, verification.record,
                verification.offset, out, err);
      return kCheckInvalid;
    }
    case Verdict::listing_failed:  // said once, at the end
    case Verdict::stopped:         // said by whoever stopped it
      return kCheckFailed;
    case Verdict::interrupted:  // ends the program before this is reached
    // Both fall through to the valid status.
    case Verdict::valid:
      break;
  }
  return kCheckValid;
}

int report_no_records(const char* name, std::FILE* out, std::FILE* err) {
  say_problem(out, err, quoted(name) + ": holds no records");
  return kCheckInvalid;
}

int report_not_written(std::FILE* out, std::FILE* err) {
  // Where the reader of out is gone, nothing is said, but the status is still a failure.
  if (!reader_gone(out)) {
    (void)write_text(err, "varnel-check: error writing the report\n");
  }
  return kCheckFailed;
}

}  // namespace varnel
