// varnel-check's command line: options first, then the record files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varnel {

enum class Request {
  check,    // check the files named
  help,     // -h, --help
  version,  // --version
  usage,    // wrong arguments: say what is wrong, print the usage, give up
};

// The flash addresses from `low` to `high`, both included.
struct AddressWindow {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
};

struct Options {
  Request request = Request::check;
  bool list = false;   // --list: a line per record as it is verified
  bool quiet = false;  // -q: no report, only the error lines and the status
  // --all-faults: read on past wrong records and name every one.
  bool all_faults = false;
  // -o IMAGE: write the image of the one record file ("-" is standard
  // output); null when not asked.
  const char* image_name = nullptr;
  // -c IMAGE: compare the data of the one record file with IMAGE ("-" is
  // standard input); null when not asked.
  const char* compare_name = nullptr;
  // --flash-image OUT: write what the flash holds once the records of the
  // one record file are written ("-" is standard output); null when not
  // asked.
  const char* flash_name = nullptr;
  std::uint8_t fill = 0xFF;  // --fill XX: the byte of its gaps
  // -f, --force: the image may replace a file that holds data (never a
  // record file).
  bool force = false;
  // --at ADDR: the records form one run from this address: the low 24 bits
  // of ADDR read as varnel reads its start address, as a record keeps them.
  std::optional<std::uint32_t> start_address;
  // --within START-END: every record lies within these addresses, none over
  // another's, and no run wraps past FFFFFF.
  std::optional<AddressWindow> window;
  // For Request::check: the record files, in order; "-" is standard input.
  std::span<const char* const> record_names;
  // For Request::usage: what is wrong, in one line.
  std::string problem;
};

// Reads the arguments (the command line without the program name). Options
// come before the names; "--" ends them, so that a name may start with '-'.
[[nodiscard]] Options parse_options(std::span<const char* const> args);

}  // namespace varnel
