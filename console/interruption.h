// Interruptions of a run: Ctrl-C, a terminal that is closed, a supervisor's
// SIGTERM. They end the program at once, as they end any program, but while
// something that must not be left half done notes them (an output from its
// open to its commit, a progress line on the terminal): then they are only
// noted, looked for between steps and at every failed read or write, and
// once the last that notes them lets go, the program ends the way the
// interruption would have ended it.
#pragma once

#include <memory>

namespace varnel {

struct StopNoting {
  void operator()(const void* noting) const;
};

// Interruptions noted for as long as this is held: when the last one held
// is let go, an interruption noted meanwhile ends the program there, and
// those to come end it at once.
using InterruptionsNoted = std::unique_ptr<const void, StopNoting>;

// From now on, until every holder has let go, notes interruptions instead of
// ending the program: on POSIX systems SIGINT, SIGTERM, SIGHUP and SIGPIPE
// (those not ignored when the program started, as nohup ignores SIGHUP); on
// Windows Ctrl-C, Ctrl-Break and the closing of the console. Blocking reads
// and writes that a signal interrupts fail instead of carrying on; on
// Windows those of the thread that called this first (the main thread,
// which does the program's I/O) are cancelled.
[[nodiscard]] InterruptionsNoted note_interruptions();

// Whether an interruption has been noted.
[[nodiscard]] bool interrupted();

// Waits until descriptor `fd` can be read (or written, `for_writing`) without
// blocking, or until an interruption: false then. A signal that comes at any
// moment, just before the wait included, ends it, so that none is missed by a
// read or write about to block on a pipe or a terminal. Where nothing is
// noted it only waits. On Windows, where a blocked call is cancelled
// instead, true at once.
[[nodiscard]] bool wait_until_ready(int fd, bool for_writing);

}  // namespace varnel
