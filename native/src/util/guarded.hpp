// Shared-state building blocks: Guarded<T> (a value reachable only through
// its lock, marked poisoned once a holder failed inside), the stop handle of
// a background task, and the channel that carries one answer to a waiting run.
#pragma once

#include "util/result.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace fv {

inline constexpr std::string_view POISONED_LOCK_MESSAGE =
    "poisoned lock: another task failed inside";

// A value reachable only through its lock. When `fn` throws while the lock is
// held, the mark is set for good and the exception goes on; every later
// with_locked answers the poisoned-lock error instead of running `fn`. This
// keeps a half-changed map from being trusted after a failure. `fn` must not
// call out (events, callbacks, I/O) nor take another Guarded's lock.
template <typename T>
class Guarded {
public:
    Guarded() = default;
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    template <typename Fn>
    auto with_locked(Fn&& fn) -> Result<std::invoke_result_t<Fn, T&>> {
        std::unique_lock lock(m_mutex);
        return run_locked(std::forward<Fn>(fn));
    }

    // with_locked once `ready(value)` holds, waiting on `cv` until it does
    // (the lock is let go while waiting). Whoever changes the value so that
    // `ready` may come to hold notifies `cv`. `ready` must not throw.
    template <typename Ready, typename Fn>
    auto with_locked_when(std::condition_variable& cv, Ready&& ready, Fn&& fn)
        -> Result<std::invoke_result_t<Fn, T&>> {
        std::unique_lock lock(m_mutex);
        cv.wait(lock, [&] { return m_poisoned || ready(std::as_const(m_value)); });
        return run_locked(std::forward<Fn>(fn));
    }

    bool is_poisoned() const {
        std::lock_guard lock(m_mutex);
        return m_poisoned;
    }

private:
    template <typename Fn>
    auto run_locked(Fn&& fn) -> Result<std::invoke_result_t<Fn, T&>> {
        using R = std::invoke_result_t<Fn, T&>;
        if (m_poisoned) return make_error(std::string(POISONED_LOCK_MESSAGE));
        try {
            if constexpr (std::is_void_v<R>) {
                std::forward<Fn>(fn)(m_value);
                return ok();
            } else {
                return Result<R>(std::forward<Fn>(fn)(m_value));
            }
        } catch (...) {
            m_poisoned = true;
            throw;
        }
    }

    mutable std::mutex m_mutex;
    T m_value{};
    bool m_poisoned = false;
};

// The stop handle of a watch or schedule task. The task ends on the first
// stop or once its handle is gone, so replacing a handle in a map ends the
// task it belonged to. Move-only; an empty handle does nothing.
class StopHandle {
public:
    StopHandle() = default;
    explicit StopHandle(std::function<void()> on_stop) : m_on_stop(std::move(on_stop)) {}
    StopHandle(StopHandle&& other) noexcept : m_on_stop(std::exchange(other.m_on_stop, {})) {}
    StopHandle& operator=(StopHandle&& other) noexcept {
        if (this != &other) {
            stop();
            m_on_stop = std::exchange(other.m_on_stop, {});
        }
        return *this;
    }
    StopHandle(const StopHandle&) = delete;
    StopHandle& operator=(const StopHandle&) = delete;
    ~StopHandle() { stop(); }

    // Sends the stop; later calls do nothing.
    void stop() {
        if (auto fn = std::exchange(m_on_stop, {})) fn();
    }

private:
    std::function<void()> m_on_stop;
};

// A channel that carries at most one text, from the command that answers a
// question to the run that waits for it. Shared by the sender (kept in a
// state map) and the waiting run, hence held by shared_ptr. Any thread.
class AnswerChannel {
public:
    // False when an answer was already given or the receiver is gone.
    bool send(std::string answer);
    // The receiving side gives up (its wait ended); later sends fail.
    void close();
    // Waits up to `timeout` for the answer; nullopt on time-out, stop or close.
    std::optional<std::string> receive(std::stop_token stop, std::chrono::milliseconds timeout);

private:
    std::mutex m_mutex;
    std::condition_variable_any m_cv;
    std::optional<std::string> m_answer;
    bool m_closed = false;
};

}  // namespace fv
