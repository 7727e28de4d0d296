// Reasons an output gives that the system has no error number for: a file
// the rules refuse, and a file left beside the destination under a temporary
// name when neither the naming nor the undoing of it could be finished.
#pragma once

#include <system_error>

namespace varnel {

// What the rules of a command refuse to replace, or to write over.
enum class Refused {
  wrong_kind = 1,  // a kind of file the command does not make
  holds_data,      // data that the user has not let the command replace
};

enum class LeftBeside {
  // The new file has the name; the old one it replaced could not be
  // removed, nor given its name back.
  old_file = 1,
  // A file that another process put at the name, or under the temporary
  // name, during the naming could not be given its name back.
  other_file,
};

[[nodiscard]] const std::error_category& refused_category();
[[nodiscard]] const std::error_category& left_beside_category();

[[nodiscard]] inline std::error_code make_error_code(Refused refused) {
  return {static_cast<int>(refused), refused_category()};
}

[[nodiscard]] inline std::error_code make_error_code(LeftBeside left) {
  return {static_cast<int>(left), left_beside_category()};
}

}  // namespace varnel
