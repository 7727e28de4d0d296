/*
 * Builds the lines varnel says at a terminal: the reason for a failure, a start address that is
 * not hexadecimal, a size that is not whole blocks, and notes after a successful run. Every line
 * goes through say_at_terminal, which adds the "varnel: " prefix and says nothing unless the
 * stream is a terminal. Each name is shown quoted, with its control bytes escaped.
 */
#include "cli/terminal_lines.h"

#include <array>

#include "console/console_output.h"
#include "console/quoting.h"
#include "console/terminal.h"
#include "records/record_format.h"
#include "records/start_address.h"

namespace varnel {
namespace {

// The addresses a record's 24 bits can hold: 16 MiB.
constexpr std::uint64_t kAddressCount = std::uint64_t{kField24Mask} + 1;

// "1 block", "2 blocks".
std::string counted(std::uint64_t count, const char* thing) {
  // Only a count of exactly 1 drops the "s", so 0 reads "0 blocks".
  return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
}

// An address as records hold it: six hexadecimal digits.
std::string six_digits(std::uint32_t address) {
  // Masking to 24 bits keeps the text to six hex digits, which fits the eight-byte buffer with its
  // terminating null.
  std::array<char, 8> text{};
  (void)std::snprintf(text.data(), text.size(), "%06X",
                      static_cast<unsigned>(address & kField24Mask));
  return text.data();
}

}  // namespace

std::string in_quotes(std::string_view name) {
  return '"' + controls_escaped(name) + '"';
}

void say_at_terminal(std::FILE* terminal, const std::string& line) {
  // Where the stream is null or not a terminal, nothing is said, so a redirected run shows only
  // its messages.
  if (terminal == nullptr || !is_terminal(terminal)) {
    return;
  }
  (void)write_text(terminal, "varnel: " + line + "\n");
  (void)text_reached(terminal);
}

void say_reason(std::FILE* terminal, const char* name,
                const std::error_code& why) {
  // An empty error code carries no reason, so no line is said.
  if (why) {
    say_at_terminal(terminal, in_quotes(name) + ": " + why.message());
  }
}

void say_address_slip(std::FILE* terminal, const char* text) {
  const AddressSlip slip = address_slip(text);
  std::string line = in_quotes(text) + ": " + in_quotes(slip.character) +
                     " is not a hexadecimal digit: ";
  // Where the slip offers no digits to keep, a sample address is shown instead.
  line += slip.digits.empty()
              ? "give the address in hexadecimal digits alone, as in 270000"
              : "give the address as " + controls_escaped(slip.digits);
  say_at_terminal(terminal, line);
}

std::string size_over(std::uint64_t size) {
  return counted(size, "byte") + ": " + counted(size / kBlockSize, "block") +
         " and " + counted(size % kBlockSize, "byte") + " over";
}

std::optional<std::string> wrap_past_end(std::uint32_t start_address,
                                         std::uint64_t size) {
  const std::uint64_t start = start_address & kField24Mask;
  // Using <= means a run that ends exactly at FFFFFF does not wrap. For example, start FFF000 with
  // a size of 8192 bytes gives 16773120 + 8192, which is past 16777216, so `at` is 4096.
  if (start + size <= kAddressCount) {
    return std::nullopt;
  }
  // The image's byte that lands on 000000, and the record that holds it.
  const std::uint64_t at = kAddressCount - start;
  std::string line = "the records go past FFFFFF and on at 000000 from byte " +
                     std::to_string(at) + " of the image, in record " +
                     std::to_string(at / kBlockSize + 1);
  // Past 16 MiB, the 24-bit addresses cannot all be distinct, so some are used twice.
  if (size > kAddressCount) {
    line +=
        "; the image is over 16 MiB: later records use the addresses of "
        "earlier ones";
  }
  return line;
}

void say_size_problem(std::FILE* terminal, const char* src_name,
                      const Conversion& conversion) {
  if (!conversion.size) {
    say_at_terminal(terminal,
                    in_quotes(src_name) + " has no size: give a file");
    return;
  }
  say_at_terminal(terminal,
                  in_quotes(src_name) + ": " + size_over(*conversion.size));
  if (conversion.start == ImageStart::record_header) {
    say_at_terminal(terminal, in_quotes(src_name) +
                                  " looks like a record file, not an image");
  }
}

void say_what_was_written(std::FILE* terminal, const WrittenRun& run,
                          const Conversion& conversion) {
  // The address given is said past FFFFFF because the records start at its 24-bit remainder.
  if (past_record_addresses(run.address)) {
    say_at_terminal(terminal, in_quotes(run.address) +
                                  " is past FFFFFF: the records start at " +
                                  six_digits(run.start_address));
  }
  if (conversion.size) {
    if (const std::optional<std::string> wrap =
            wrap_past_end(run.start_address, *conversion.size)) {
      say_at_terminal(terminal, in_quotes(run.dst_name) + ": " + *wrap);
    }
  }
  if (conversion.start == ImageStart::record_header) {
    say_at_terminal(terminal,
                    in_quotes(run.src_name) +
                        " looks like a record file; converted as an image");
  }
}

}  // namespace varnel
