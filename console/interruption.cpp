#include "console/interruption.h"

#include "console/interruption_bodies.h"

namespace varnel {
namespace {

// How many hold interruptions noted.
int holders = 0;
// What a holder holds: only its address counts.
constexpr char kNoting = 0;

}  // namespace

InterruptionsNoted note_interruptions() {
  if (holders++ == 0) {
    catch_interruptions();
  }
  return InterruptionsNoted{&kNoting};
}

void StopNoting::operator()(const void* /*noting*/) const {
  if (--holders == 0) {
    stop_catching_interruptions();
  }
}

}  // namespace varnel
