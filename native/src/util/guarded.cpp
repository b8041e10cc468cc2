/*
 * Passes one answer between threads: send and close change the state under the mutex, then wake
 * receive, which takes the answer out or gives up.
 */
#include "util/guarded.hpp"

namespace fv {

bool AnswerChannel::send(std::string answer) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || m_answer) return false;
        m_answer = std::move(answer);
    }
    m_cv.notify_all();
    return true;
}

void AnswerChannel::close() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_cv.notify_all();
}

std::optional<std::string> AnswerChannel::receive(std::stop_token stop,
                                                  std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    m_cv.wait_for(lock, stop, timeout, [&] { return m_answer.has_value() || m_closed; });
    // An answer stored before close is still delivered, since only a missing one gives nullopt.
    if (!m_answer) return std::nullopt;
    return std::exchange(m_answer, std::nullopt);
}

}  // namespace fv
