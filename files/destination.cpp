/*
 * Turns a destination lookup into an unusable answer with its reason, keeping what it already
 * found.
 */
#include "files/destination.h"

#include <utility>

#include "files/system.h"

namespace varnel {

// Callers move `found` in; its folder, held file and facts stay as they were.
DestinationFound unusable(DestinationFound found, std::error_code why) {
  found.kind = Destination::unusable;
  found.error = why;
  return found;
}

}  // namespace varnel
