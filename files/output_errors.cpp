#include "files/output_errors.h"

#include <string>

namespace varnel {
namespace {

// The one kind of error the standard library asks a class for.
struct LeftBesideCategory final : std::error_category {
  [[nodiscard]] const char* name() const noexcept override {
    return "left beside";
  }
  [[nodiscard]] std::string message(int value) const override {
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

const std::error_category& left_beside_category() {
  static const LeftBesideCategory category;
  return category;
}

}  // namespace varnel
