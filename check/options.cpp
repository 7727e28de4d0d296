#include "check/options.h"

#include <algorithm>
#include <optional>

#include "console/command_line.h"
#include "console/quoting.h"
#include "records/record_format.h"
#include "records/start_address.h"

namespace varnel {
namespace {

// A lone "-" is a name, standard input, as it is to most commands.
bool looks_like_option(std::string_view arg) {
  return arg.size() > 1 && arg.front() == '-';
}

Options wrong(std::string problem) {
  Options options;
  options.request = Request::usage;
  options.problem = std::move(problem);
  return options;
}

// The options that take no value, each in one or two spellings.
enum class Flag { help, version, list, quiet, all_faults, force };

struct FlagOption {
  std::string_view short_form;  // empty for none
  std::string_view long_form;
  Flag which;
};

constexpr FlagOption kFlags[] = {
    {"-h", "--help", Flag::help},
    {"", "--version", Flag::version},
    {"", "--list", Flag::list},
    {"-q", "--quiet", Flag::quiet},
    {"", "--all-faults", Flag::all_faults},
    {"-f", "--force", Flag::force},
};

// The options that take a value, in any of their spellings: "-o NAME",
// "-oNAME", "--output NAME" and "--output=NAME"; the short ones only where
// there is one.
enum class Valued { output, compare, flash_image, fill, at, within };

struct ValuedOption {
  std::string_view short_form;  // empty for none
  std::string_view long_form;
  Valued which;
};

constexpr ValuedOption kValued[] = {
    {"-o", "--output", Valued::output},
    {"-c", "--compare", Valued::compare},
    {"", "--flash-image", Valued::flash_image},
    {"", "--fill", Valued::fill},
    {"", "--at", Valued::at},
    {"", "--within", Valued::within},
};

// An option of that kind as given.
struct ImageOption {
  bool given = false;
  std::string_view spelling;   // the option as written: -o or --output
  const char* name = nullptr;  // null when missing at the end of the line
};

// The option `option` at `at`, if it is there; moves `at` past a value it
// takes from the next argument.
ImageOption image_option(std::span<const char* const> args, std::size_t& at,
                         const ValuedOption& option) {
  const std::string_view arg = args[at];
  const std::string_view short_form = option.short_form;
  const std::string_view long_form = option.long_form;
  if ((!short_form.empty() && arg == short_form) || arg == long_form) {
    return {true, arg, at + 1 < args.size() ? args[++at] : nullptr};
  }
  if (arg.size() > long_form.size() && arg.starts_with(long_form) &&
      arg[long_form.size()] == '=') {
    return {true, long_form, args[at] + long_form.size() + 1};
  }
  if (!short_form.empty() && arg.starts_with(short_form)) {
    return {true, short_form, args[at] + short_form.size()};
  }
  return {};
}

// What is wrong with the name given with `image`, when `already` is the name
// given with it before (null for none); empty when nothing is. `needs` is
// what the option takes.
std::string image_problem(const ImageOption& image, const char* already,
                          std::string_view needs) {
  const std::string spelling = quoted(image.spelling);
  if (image.name == nullptr) {
    return spelling + " needs " + std::string(needs);
  }
  if (*image.name == '\0') {
    return spelling + " with an empty name: no file has it";
  }
  if (already != nullptr) {
    return spelling + " given twice: one image at a time";
  }
  return {};
}

// The byte given with --fill, two hexadecimal digits, in `fill`; what is
// wrong with it, or nothing.
std::string fill_problem(const ImageOption& option, bool given_before,
                         std::uint8_t& fill) {
  const std::string spelling = quoted(option.spelling);
  if (option.name == nullptr) {
    return spelling + " needs a byte: two hexadecimal digits, such as FF";
  }
  if (given_before) {
    return spelling + " given twice: one byte at a time";
  }
  const std::string_view text = option.name;
  const std::optional<std::uint8_t> high =
      text.size() == 2 ? hex_digit_value(text[0]) : std::nullopt;
  const std::optional<std::uint8_t> low =
      text.size() == 2 ? hex_digit_value(text[1]) : std::nullopt;
  if (!high || !low) {
    return spelling + " takes two hexadecimal digits, such as FF, not " +
           quoted(text);
  }
  fill = static_cast<std::uint8_t>(*high << 4U | *low);
  return {};
}

// The address given with --at in `address`, read as varnel reads its start
// address, its low 24 bits kept as a record keeps them; what is wrong with
// it, or nothing.
std::string address_problem(const ImageOption& option,
                            std::optional<std::uint32_t>& address) {
  const std::string spelling = quoted(option.spelling);
  if (option.name == nullptr) {
    return spelling + " needs an address: hexadecimal digits, such as 270000";
  }
  if (address) {
    return spelling + " given twice: one address at a time";
  }
  const std::string_view text = option.name;
  if (const std::optional<std::uint32_t> value = parse_start_address(text)) {
    address = *value & kField24Mask;
    return {};
  }
  // In the words of varnel's own reason for the same text.
  const AddressSlip slip = address_slip(text);
  std::string problem = spelling + ": " + quoted(text) + ": " +
                        quoted(slip.character) + " is not a hexadecimal digit";
  if (!slip.digits.empty()) {
    problem += ": give the address as " + escaped(slip.digits);
  }
  return problem;
}

// One end of the window of --within: hexadecimal digits of a 24-bit address;
// nothing for any other text.
std::optional<std::uint32_t> window_end(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : text) {
    const std::optional<std::uint8_t> digit = hex_digit_value(c);
    if (!digit || value > (kField24Mask >> 4U)) {
      return std::nullopt;
    }
    value = value << 4U | *digit;
  }
  return value;
}

// The window given with --within, START-END, in `window`; what is wrong with
// it, or nothing.
std::string window_problem(const ImageOption& option,
                           std::optional<AddressWindow>& window) {
  const std::string spelling = quoted(option.spelling);
  if (option.name == nullptr) {
    return spelling +
           " needs a window of addresses: START-END, such as 270000-56FFFF";
  }
  if (window) {
    return spelling + " given twice: one window at a time";
  }
  const std::string_view text = option.name;
  const std::size_t dash = text.find('-');
  const std::optional<std::uint32_t> low =
      dash == std::string_view::npos ? std::nullopt
                                     : window_end(text.substr(0, dash));
  const std::optional<std::uint32_t> high =
      dash == std::string_view::npos ? std::nullopt
                                     : window_end(text.substr(dash + 1));
  if (!low || !high) {
    return spelling +
           " takes START-END, two hexadecimal addresses up to FFFFFF, such "
           "as 270000-56FFFF, not " +
           quoted(text);
  }
  if (*low > *high) {
    return spelling + ": " + quoted(text) + " ends before it starts";
  }
  window = AddressWindow{*low, *high};
  return {};
}

// The options as they were written, for the messages about them; empty for
// those not given.
struct Spellings {
  std::string_view image;
  std::string_view compare;
  std::string_view flash;
  std::string_view fill;
  std::string_view quiet;
  std::string_view force;
};

// What is wrong with the options given together; empty when nothing is.
std::string combination_problem(const Options& options,
                                const Spellings& spelled) {
  if (options.quiet && options.list) {
    return quoted(spelled.quiet) +
           " with \"--list\": a quiet run prints no listing";
  }
  if (!spelled.fill.empty() && options.flash_name == nullptr) {
    return quoted(spelled.fill) +
           " goes with \"--flash-image\": it fills the gaps of that image";
  }
  if (!spelled.force.empty() && options.image_name == nullptr &&
      options.flash_name == nullptr) {
    return quoted(spelled.force) +
           " goes with \"-o\" or \"--flash-image\": it lets the image "
           "replace a file";
  }
  // The image, the comparison and the flash image each read the one record
  // file their own way: one at a time.
  std::string_view first;
  for (const std::string_view spelling :
       {spelled.image, spelled.compare, spelled.flash}) {
    if (spelling.empty()) {
      continue;
    }
    if (!first.empty()) {
      return quoted(spelling) + " with " + quoted(first) +
             ": one of -o, -c and --flash-image at a time";
    }
    first = spelling;
  }
  return {};
}

// What is wrong with the record files named, once the options are read;
// empty when nothing is. `ended`: "--" came before them.
std::string names_problem(const Options& options, bool ended,
                          const Spellings& spelled) {
  const auto names = options.record_names;
  // An option after a name is taken for a mistake rather than for a record
  // file of that name.
  const auto misplaced =
      ended ? names.end()
            : std::find_if(names.begin(), names.end(), looks_like_option);
  if (misplaced != names.end()) {
    return quoted(*misplaced) +
           " after a file name: options come first, and a name that starts "
           "with '-' comes after \"--\"";
  }
  if (names.empty()) {
    return "no record file named";
  }
  const bool image_from_standard_input =
      options.compare_name != nullptr &&
      std::string_view(options.compare_name) == "-";
  if (std::count_if(names.begin(), names.end(),
                    [](std::string_view name) { return name == "-"; }) +
          (image_from_standard_input ? 1 : 0) >
      1) {
    return "\"-\" named twice: standard input is read once";
  }
  if (names.size() > 1) {
    const std::string count = std::to_string(names.size());
    if (options.image_name != nullptr) {
      return quoted(spelled.image) +
             " writes the image of one record file, not of " + count;
    }
    if (options.flash_name != nullptr) {
      return quoted(spelled.flash) +
             " writes the image of one record file, not of " + count;
    }
    if (options.compare_name != nullptr) {
      return quoted(spelled.compare) +
             " compares the data of one record file, not of " + count;
    }
  }
  return {};
}

// Sets what `flag`, spelled `arg`, asks for.
void set_flag(const FlagOption& flag, std::string_view arg, Options& options,
              Spellings& spelled) {
  switch (flag.which) {
    case Flag::help:
      options.request = Request::help;
      break;
    case Flag::version:
      // Help wins when both are asked for: it says what --version does.
      if (options.request != Request::help) {
        options.request = Request::version;
      }
      break;
    case Flag::list:
      options.list = true;
      break;
    case Flag::quiet:
      options.quiet = true;
      spelled.quiet = arg;
      break;
    case Flag::all_faults:
      options.all_faults = true;
      break;
    case Flag::force:
      options.force = true;
      spelled.force = arg;
      break;
  }
}

// Takes the value given with the option `which`; what is wrong with it, or
// nothing.
std::string take_value(Valued which, const ImageOption& given, Options& options,
                       Spellings& spelled) {
  std::string problem;
  switch (which) {
    case Valued::output:
      problem = image_problem(given, options.image_name,
                              "the name of the image to write");
      options.image_name = given.name;
      spelled.image = given.spelling;
      break;
    case Valued::compare:
      problem = image_problem(given, options.compare_name,
                              "the name of the image to compare with");
      options.compare_name = given.name;
      spelled.compare = given.spelling;
      break;
    case Valued::flash_image:
      problem = image_problem(given, options.flash_name,
                              "the name of the image to write");
      options.flash_name = given.name;
      spelled.flash = given.spelling;
      break;
    case Valued::fill:
      problem = fill_problem(given, !spelled.fill.empty(), options.fill);
      spelled.fill = given.spelling;
      break;
    case Valued::at:
      problem = address_problem(given, options.start_address);
      break;
    case Valued::within:
      problem = window_problem(given, options.window);
      break;
  }
  return problem;
}

// Takes the option at `at`, and the value it takes from the next argument
// (moving `at` past it); what is wrong with it, or nothing.
std::string take_option(std::span<const char* const> args, std::size_t& at,
                        Options& options, Spellings& spelled) {
  const std::string_view arg = args[at];
  const auto* const found = std::find_if(
      std::begin(kFlags), std::end(kFlags), [arg](const FlagOption& each) {
        return (!each.short_form.empty() && arg == each.short_form) ||
               arg == each.long_form;
      });
  if (found != std::end(kFlags)) {
    set_flag(*found, arg, options, spelled);
    return {};
  }
  for (const ValuedOption& option : kValued) {
    if (const ImageOption given = image_option(args, at, option); given.given) {
      return take_value(option.which, given, options, spelled);
    }
  }
  return "unknown option " + quoted(arg);
}

}  // namespace

Options parse_options(std::span<const char* const> args) {
  Options options;
  std::size_t at = 0;
  bool ended = false;
  Spellings spelled;
  for (; at < args.size() && looks_like_option(args[at]); ++at) {
    if (std::string_view(args[at]) == "--") {
      ended = true;
      ++at;
      break;
    }
    if (std::string problem = take_option(args, at, options, spelled);
        !problem.empty()) {
      return wrong(std::move(problem));
    }
  }
  if (options.request != Request::check) {
    return options;
  }
  options.record_names = args.subspan(at);
  std::string problem = combination_problem(options, spelled);
  if (problem.empty()) {
    problem = names_problem(options, ended, spelled);
  }
  if (!problem.empty()) {
    return wrong(std::move(problem));
  }
  return options;
}

}  // namespace varnel
