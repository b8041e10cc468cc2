#include "engine/drive_flusher.hpp"

#include <fcntl.h>

namespace fv::engine {

DriveFlusher::~DriveFlusher() {
    if (!m_thread.joinable()) return;
    (void)m_shared.with_locked([](Shared& shared) { shared.quit = true; });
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
        if (!m_fd.valid()) return;
        m_thread = std::thread([this] { work(); });
    }
    (void)m_shared.with_locked([](Shared& shared) { shared.due = true; });
    m_wake.notify_one();
}

void DriveFlusher::work() {
    for (;;) {
        auto flush = m_shared.with_locked_when(
            m_wake, [](const Shared& shared) { return shared.quit || shared.due; },
            [](Shared& shared) {
                shared.due = false;
                return !shared.quit;
            });
        if (!flush || !*flush) return;
        (void)m_ops.syncfs(m_fd.get());
    }
}

}  // namespace fv::engine
