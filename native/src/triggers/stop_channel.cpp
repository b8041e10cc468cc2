#include "triggers/stop_channel.hpp"

#include "util/log.hpp"
#include "util/sys_error.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>

namespace fv::triggers {

Result<std::shared_ptr<StopReceiver>> StopReceiver::create() {
    UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!event.valid()) return make_error(errno_text(errno), ErrorKind::Io);
    return std::shared_ptr<StopReceiver>(new StopReceiver(std::move(event)));
}

bool StopReceiver::wait_for(std::chrono::milliseconds timeout) const {
    pollfd entry{.fd = m_event.get(), .events = POLLIN, .revents = 0};
    // A signal only shortens the wait; callers wait again or check early.
    int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    return ready > 0 && (entry.revents & POLLIN) != 0;
}

void StopReceiver::send() const {
    const std::uint64_t one = 1;
    // Fails only when the counter would overflow, which a few stops never reach.
    while (::write(m_event.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

namespace detail {

StopHandle own_thread(std::shared_ptr<StopReceiver> receiver, std::thread thread) {
    // StopHandle keeps a copyable function, so the thread is held by a shared
    // pointer that only this handle's function owns.
    auto owned = std::make_shared<std::thread>(std::move(thread));
    return StopHandle([receiver = std::move(receiver), owned = std::move(owned)] {
        receiver->send();
        if (owned->get_id() == std::this_thread::get_id()) {
            owned->detach();
        } else if (owned->joinable()) {
            owned->join();
        }
    });
}

void run_task_body(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        log(LogLevel::Error, "ferrovane_lib::triggers", "Trigger task failed",
            {{"error", error.what()}});
    }
}

}  // namespace detail
}  // namespace fv::triggers
