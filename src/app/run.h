// The program's start: single instance, the desktop, the runtime, setup, and
// the event loop until the end. Returns the process's exit status.
#pragma once

namespace velmora::app {

int run(int argc, char** argv);

}  // namespace velmora::app
