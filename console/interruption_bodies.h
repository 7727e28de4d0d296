// What each system does its own way to note interruptions
// (interruption_posix.cpp, interruption_windows.cpp), for interruption.cpp.
#pragma once

namespace varnel {

// Notes interruptions from now on instead of ending the program.
void catch_interruptions();

// Ends the program at once again at an interruption; here, where one was
// noted meanwhile.
void stop_catching_interruptions();

}  // namespace varnel
