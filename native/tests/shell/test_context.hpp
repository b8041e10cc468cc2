// A headless command context for the shell's tests: empty states, an app
// handle that records events, a fake clock and the stores.
#pragma once

#include "shell/command.hpp"
#include "shell/recording_app.hpp"
#include "support/fake_clock.hpp"

namespace fv::shell::test {

struct TestContext {
    ManagedStates states;
    fv::test::RecordingApp app;
    fv::test::FakeClock clock;
    store::Stores stores;
    CommandContext context{states, app, app, clock, stores};
};

}  // namespace fv::shell::test
