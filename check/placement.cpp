/*
 * Judges where each record lies against --at and --within. make_placement sets a Placement up once
 * and restart_placement empties it before each file. place_record then takes the right records in
 * file order, tracking the run in any and next_address and the window's taken addresses in used.
 */
#include "check/placement.h"

#include "check/verify.h"
#include "records/record_format.h"

namespace varnel {
namespace {

// One past the highest address: an end equal to this means the record's last byte is the highest
// address, which is still in range.
constexpr std::uint64_t kAddressSpace = std::uint64_t{kField24Mask} + 1;

// What --within finds wrong with the record at `fields`, which continues the
// run before it when `continues_run`; marks the addresses of the window it
// uses.
Misplacement in_window(Placement& placement, const RecordFields& fields,
                       bool continues_run) {
  const AddressWindow& window = *placement.window;
  // Computed in 64 bits, so an end past the address space is seen rather than wrapped.
  const std::uint64_t end = std::uint64_t{fields.address} + fields.length;
  // Past FFFFFF itself, or from 000000 on where the record before ended at
  // FFFFFF.
  if (end > kAddressSpace || (continues_run && fields.address == 0)) {
    return Misplacement::wraps;
  }
  // Both bounds are inclusive. With a window of 270000 to 271FFF, a record at 271F00 of length 100
  // (hex) ends at 272000, so its last address is 271FFF and it passes.
  if (fields.address < window.low || end - 1 > window.high) {
    return Misplacement::outside;
  }
  const std::uint32_t from = fields.address - window.low;
  // A true result from use_addresses is taken as some address already held by an earlier record.
  return use_addresses(placement.used, from, from + fields.length)
             ? Misplacement::overlaps
             : Misplacement::none;
}

}  // namespace

bool placement_asked(const Options& options) {
  return options.start_address.has_value() || options.window.has_value();
}

bool make_placement(Placement& placement, const Options& options) {
  placement.start = options.start_address;
  placement.window = options.window;
  if (options.window &&
      !make_used_addresses(placement.used, std::size_t{options.window->high} -
                                               options.window->low + 1)) {
    return false;
  }
  // Reserved up front, so the capped push_back in place_record stays within this capacity.
  placement.misplaced.reserve(kFaultsKept);
  return true;
}

void restart_placement(Placement& placement) {
  if (placement.window) {
    clear_used_addresses(placement.used);
  }
  placement.any = false;
  placement.next_address = 0;
  placement.misplaced.clear();
  placement.count = 0;
}

void place_record(Placement& placement, std::uint64_t record,
                  std::uint64_t offset, const RecordFields& fields) {
  const bool continues_run =
      placement.any && fields.address == placement.next_address;
  MisplacedRecord found{Misplacement::none, record, offset, fields, 0};
  if (placement.start && !placement.any && fields.address != *placement.start) {
    found.what = Misplacement::not_at_start;
    found.expected = *placement.start;
  } else if (placement.start && placement.any && !continues_run) {
    found.what = Misplacement::second_run;
    found.expected = placement.next_address;
  }
  // Called even when --at has already found a fault, so this record's addresses are still marked
  // used. The --at fault is the one kept.
  if (placement.window) {
    const Misplacement in = in_window(placement, fields, continues_run);
    if (found.what == Misplacement::none) {
      found.what = in;
    }
  }
  placement.any = true;
  // Wraps to 0. A record at FFFFF0 of length 10 (hex) leaves next_address 0, so a record at 0
  // after it continues the run, and in_window calls that wraps.
  placement.next_address = (fields.address + fields.length) & kField24Mask;
  if (found.what == Misplacement::none) {
    return;
  }
  ++placement.count;
  if (placement.misplaced.size() < kFaultsKept) {
    placement.misplaced.push_back(found);
  }
}

}  // namespace varnel
