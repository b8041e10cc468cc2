// The desktop application's entry: sets up logging, builds the application
// core, the window and the tray, and runs the GTK main loop.
#pragma once

namespace fv::platform {

// Returns only when the program cannot start (no display); a running program
// ends from inside the loop ("Quit", restart).
int run(int argc, char** argv);

}  // namespace fv::platform
