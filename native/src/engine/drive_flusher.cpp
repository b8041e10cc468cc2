/*
 * Counts copies on the run's thread and, at either threshold, wakes a worker, started on first
 * need, that calls syncfs outside the mutex.
 */
#include "engine/drive_flusher.hpp"

#include <fcntl.h>

namespace fv::engine {

DriveFlusher::~DriveFlusher() {
    if (!m_thread.joinable()) return;
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void DriveFlusher::copied(std::uint64_t bytes) {
    ++m_files;
    m_bytes += bytes;
    if (m_files < FLUSH_FILES && m_bytes < FLUSH_BYTES) return;
    m_files = 0;
    m_bytes = 0;
    if (!m_thread.joinable()) {
        m_fd = UniqueFd(::openat(m_root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // With the counts already zeroed, the next open attempt waits for another full threshold.
        if (!m_fd.valid()) return;
        m_thread = std::thread([this] { work(); });
    }
    {
        std::lock_guard lock(m_mutex);
        m_due = true;
    }
    m_wake.notify_one();
}

void DriveFlusher::work() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_quit || m_due; });
        if (m_quit) return;
        // Cleared before unlocking, so requests made during syncfs merge into one further flush.
        m_due = false;
        lock.unlock();
        (void)m_ops.syncfs(m_fd.get());
        lock.lock();
    }
}

}  // namespace fv::engine
