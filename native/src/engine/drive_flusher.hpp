// The drive flusher of a backup run: gets the run's copies onto the drive
// while it goes on copying.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "util/file_ops.hpp"
#include "util/unique_fd.hpp"

namespace fv::engine {

// Gets a run's copies onto the drive while it goes on copying, so that the
// flush the run makes before its manifest and record vouch for the copies
// finds little left to write. A flush is due once enough has been copied
// since the last one; it runs on a thread of its own, one at a time. It
// flushes through a descriptor of its own: a write-back error it meets is
// still reported to the run's own flush (each open descriptor of a drive
// sees every error since it was opened), and its own result is ignored.
class DriveFlusher {
public:
    // `root` is the destination's root folder, open for the flusher's life.
    DriveFlusher(FileOps& ops, int root) : m_ops(ops), m_root(root) {}
    ~DriveFlusher();
    DriveFlusher(const DriveFlusher&) = delete;
    DriveFlusher& operator=(const DriveFlusher&) = delete;

    // A copy of `bytes` bytes was made. Run's thread only.
    void copied(std::uint64_t bytes);

private:
    static constexpr std::uint64_t FLUSH_FILES = 2048;
    static constexpr std::uint64_t FLUSH_BYTES = 64ull << 20;

    void work();

    FileOps& m_ops;
    const int m_root;
    std::uint64_t m_files = 0;  // run's thread only, like m_bytes
    std::uint64_t m_bytes = 0;
    UniqueFd m_fd;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_due = false;  // guarded by m_mutex, like m_quit
    bool m_quit = false;
};

}  // namespace fv::engine
