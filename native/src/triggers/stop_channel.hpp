// The stop channel of a trigger task: the task's own thread waits on it, and
// the stop handle that owns the task stops it, by a stop message or by being
// dropped.
#pragma once

#include "util/guarded.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace fv::triggers {

// The receiving end. Its descriptor becomes readable once the stop is sent,
// so a task can wait for it together with other descriptors in one poll.
class StopReceiver {
public:
    // An eventfd; fails with the system's text.
    static Result<std::shared_ptr<StopReceiver>> create();

    int fd() const { return m_event.get(); }
    // Waits up to `timeout` on the monotonic clock; true once the stop was sent.
    bool wait_for(std::chrono::milliseconds timeout) const;
    // Sends the stop; any thread, any number of times.
    void send() const;

private:
    explicit StopReceiver(UniqueFd event) : m_event(std::move(event)) {}
    UniqueFd m_event;
};

namespace detail {
// Runs a task's body; a failure escaping it is logged and ends that task only.
void run_task_body(const std::function<void()>& body);
// The stop handle of a started thread: stopping sends the stop and waits for
// the thread to end (unless called on that thread, which it then leaves).
StopHandle own_thread(std::shared_ptr<StopReceiver> receiver, std::thread thread);
}  // namespace detail

// Runs `body(const StopReceiver&)` on a thread of its own until it returns;
// `body` returns once it sees the stop. `body` may be move-only. The handle
// is the task's one owner: its stop, or its end, waits for the thread. Fails
// with the system's text when no eventfd or thread can be had.
template <typename Body>
Result<StopHandle> spawn_task(Body body) {
    auto receiver = TRY(StopReceiver::create());
    try {
        std::thread thread([receiver, body = std::move(body)]() mutable {
            detail::run_task_body([&] { body(*receiver); });
        });
        return detail::own_thread(std::move(receiver), std::move(thread));
    } catch (const std::system_error& error) {
        return make_error(error.code().message(), ErrorKind::Io);
    }
}

}  // namespace fv::triggers
