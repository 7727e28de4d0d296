// Where the records of a file lie, against where --at and --within say they
// must: record by record as the walk finds them right, in memory that stays
// the same for any record file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "check/options.h"
#include "check/used_addresses.h"
#include "records/record_reader.h"

namespace varnel {

// What is wrong with where a record lies: the first of these that holds.
enum class Misplacement {
  none,
  not_at_start,  // --at: the first record is not at its address
  second_run,    // --at: a record does not start where the one before ends
  wraps,         // --within: its run wraps past FFFFFF to 000000
  outside,       // --within: some of its addresses are outside the window
  overlaps,      // --within: some of its addresses an earlier record uses
};

struct MisplacedRecord {
  Misplacement what = Misplacement::none;
  std::uint64_t record = 0;  // from 1
  std::uint64_t offset = 0;  // byte where it starts
  RecordFields fields;
  // not_at_start, second_run: where it should start.
  std::uint32_t expected = 0;
};

struct Placement {
  std::optional<std::uint32_t> start;   // --at
  std::optional<AddressWindow> window;  // --within
  UsedAddresses used;                   // of the window, by the records so far
  // The walk so far.
  bool any = false;                        // a record has been placed
  std::uint32_t next_address = 0;          // where the last one ends
  std::vector<MisplacedRecord> misplaced;  // the first kFaultsKept
  std::uint64_t count = 0;                 // all of them
};

// Sets `placement` up for what `options` asks, its memory set aside; false
// when there is not enough.
[[nodiscard]] bool make_placement(Placement& placement, const Options& options);

// Whether `options` ask where the records lie.
[[nodiscard]] bool placement_asked(const Options& options);

// Makes the placement that of a file before any record: for each file
// walked.
void restart_placement(Placement& placement);

// Places record number `record`, found right at byte `offset`, with
// `fields`: notes what is wrong with where it lies.
void place_record(Placement& placement, std::uint64_t record,
                  std::uint64_t offset, const RecordFields& fields);

}  // namespace varnel
