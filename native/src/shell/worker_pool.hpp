// A bounded pool of worker threads for command bodies and start-up tasks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fv::shell {

// Grows a thread only when every existing one is busy, up to `max_threads`;
// beyond that, work waits in a queue. Commands such as a backup or a
// ransomware wait hold a thread for a long time, so the bound is generous:
// the answer to a waiting run must still find a free thread.
class WorkerPool {
public:
    // No bound: every task that finds no idle thread gets a new one.
    static constexpr std::size_t UNBOUNDED = static_cast<std::size_t>(-1);

    explicit WorkerPool(std::size_t max_threads);
    // Runs what is queued, then joins. A task that never ends blocks this.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Any thread. `task` must not throw (callers catch at their boundary).
    void post(std::function<void()> task);
    // Blocks until nothing is queued or running.
    void wait_idle();

private:
    void work();

    std::mutex m_mutex;
    std::condition_variable m_work_cv;
    std::condition_variable m_idle_cv;
    std::deque<std::function<void()>> m_queue;
    std::vector<std::thread> m_threads;
    std::size_t m_max_threads;
    std::size_t m_idle = 0;
    std::size_t m_running = 0;
    bool m_stopping = false;
};

}  // namespace fv::shell
