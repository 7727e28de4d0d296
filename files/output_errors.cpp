/*
 * Gives the Refused and LeftBeside reasons their error categories, each one object made on first
 * use, so that codes from make_error_code name and print them; std::error_code compares categories
 * by address.
 */
#include "files/output_errors.h"

#include <string>

namespace varnel {
namespace {

// The one kind of error the standard library asks a class for.
struct RefusedCategory final : std::error_category {
  [[nodiscard]] const char* name() const noexcept override { return "refused"; }
  [[nodiscard]] std::string message(int value) const override {
    // A value that is no Refused enumerator falls through to the plain name below.
    switch (static_cast<Refused>(value)) {
      case Refused::wrong_kind:
        return "not a kind of file this command makes";
      case Refused::holds_data:
        return "it holds data";
    }
    return "refused";
  }
};

struct LeftBesideCategory final : std::error_category {
  [[nodiscard]] const char* name() const noexcept override {
    return "left beside";
  }
  [[nodiscard]] std::string message(int value) const override {
    // As with Refused, any other value gets the general message after the switch.
    switch (static_cast<LeftBeside>(value)) {
      case LeftBeside::old_file:
        return "the old file could not be removed: it is left beside the new "
               "one under a temporary name (*.partial-*)";
      case LeftBeside::other_file:
        return "another process put a file there meanwhile: it is left "
               "beside under a temporary name (*.partial-*)";
    }
    return "a file is left beside under a temporary name";
  }
};

}  // namespace

const std::error_category& refused_category() {
  // A function-local static is made once, even across threads, and every call returns the same
  // object.
  static const RefusedCategory category;
  return category;
}

const std::error_category& left_beside_category() {
  static const LeftBesideCategory category;
  return category;
}

}  // namespace varnel
