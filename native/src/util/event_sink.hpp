// EventSink: where the core sends its named events (progress, results) for the
// page or whoever listens. The desktop application implements it; tests and
// fv-dispatch use headless sinks.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace fv {

class EventSink {
public:
    virtual ~EventSink() = default;

    // Broadcasts `event` with its payload. Callable from any thread; events
    // reach the listener in the order they were emitted. Never blocks on the
    // listener and never fails (a listener that is gone drops the event).
    virtual void emit(std::string_view event, nlohmann::ordered_json payload) = 0;
};

}  // namespace fv
