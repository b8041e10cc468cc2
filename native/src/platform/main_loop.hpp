// The one way other threads reach the GTK main thread: a queue of closures run
// by the main loop in the order they were posted, never inline.
#pragma once

#include <functional>

namespace fv::platform {

// Queues `work` to run on the GTK main thread. Callable from any thread,
// including the main thread itself (the work still waits for the loop).
void post_to_main(std::function<void()> work);

}  // namespace fv::platform
