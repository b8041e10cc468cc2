#include "shell/worker_pool.hpp"

#include <algorithm>

namespace fv::shell {

WorkerPool::WorkerPool(std::size_t max_threads)
    : m_max_threads(std::max<std::size_t>(1, max_threads)) {}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_work_cv.notify_all();
    for (auto& thread : m_threads) thread.join();
}

void WorkerPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        // Idle threads will pick it up; only grow when all are busy. The
        // thread comes first so that a failure leaves nothing queued (the
        // caller then answers itself); with other threads alive the task
        // simply waits for one of them.
        if (m_idle <= m_queue.size() && m_threads.size() < m_max_threads) {
            try {
                m_threads.emplace_back([this] { work(); });
            } catch (...) {
                if (m_threads.empty()) throw;
            }
        }
        m_queue.push_back(std::move(task));
    }
    m_work_cv.notify_one();
}

void WorkerPool::wait_idle() {
    std::unique_lock lock(m_mutex);
    m_idle_cv.wait(lock, [&] { return m_queue.empty() && m_running == 0; });
}

void WorkerPool::work() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        ++m_idle;
        m_work_cv.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
        --m_idle;
        if (m_queue.empty()) return;  // stopping with nothing left
        auto task = std::move(m_queue.front());
        m_queue.pop_front();
        ++m_running;
        lock.unlock();
        task();
        task = nullptr;  // release captures before reporting idle
        lock.lock();
        --m_running;
        if (m_queue.empty() && m_running == 0) m_idle_cv.notify_all();
    }
}

}  // namespace fv::shell
