#include "engine/trailing_hasher.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "engine/verification.hpp"
#include "util/file_ops.hpp"

namespace fv::engine {

// One worker per copying thread, kept for the thread's
// life: starting a thread per file costs more than hashing a mid-sized file.
// The two threads hand over through atomics and spin briefly before
// sleeping: waking a sleeping thread takes tens of microseconds (more in a
// virtual machine), as long as hashing a whole mid-sized copy. The worker
// touches its buffer and hasher only between taking a file and handing it
// back; the copying thread reads the result only after that.
class TrailingHasher {
public:
    TrailingHasher() = default;
    ~TrailingHasher() {
        if (!m_thread.joinable()) return;
        m_quit = true;
        {
            std::lock_guard lock(m_mutex);
            m_to_worker.notify_one();
        }
        m_thread.join();
    }
    TrailingHasher(const TrailingHasher&) = delete;
    TrailingHasher& operator=(const TrailingHasher&) = delete;

    // Starts hashing a new file from its beginning.
    void begin(int fd) {
        if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
        m_written = 0;
        m_done = false;
        m_fd = fd;
        m_handed_back = false;  // last: the worker takes the file once it sees this
        wake(m_to_worker, m_worker_sleeping);
    }

    // Everything before `offset` has been written.
    void publish(std::uint64_t offset) {
        m_written = offset;
        wake(m_to_worker, m_worker_sleeping);
    }

    // Waits until the worker is through with the file; the hash, or the errno
    // of a failed read-back. The file must stay open until this returns.
    std::variant<std::string, int> finish() {
        m_done = true;
        wake(m_to_worker, m_worker_sleeping);
        await(m_to_caller, m_caller_sleeping, [&] { return m_handed_back.load(); });
        m_fd = -1;
        if (m_error != 0) return m_error;
        return m_hasher.finalize_hex();
    }

private:
    static constexpr int SPIN_ROUNDS = 2000;

    template <class Ready>
    void await(std::condition_variable& cv, std::atomic<bool>& sleeping, Ready ready) {
        for (int i = 0; i < SPIN_ROUNDS; ++i) {
            if (ready()) return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        std::unique_lock lock(m_mutex);
        // Announced before the last look at the state, so a waker either sees
        // the sleeper or the sleeper sees its change.
        sleeping = true;
        cv.wait(lock, ready);
        sleeping = false;
    }

    void wake(std::condition_variable& cv, const std::atomic<bool>& sleeping) {
        if (!sleeping) return;
        std::lock_guard lock(m_mutex);
        cv.notify_one();
    }

    void run() {
        std::vector<std::byte> buffer(HASH_PIECE);
        for (;;) {
            await(m_to_worker, m_worker_sleeping,
                  [&] { return m_quit || (m_fd >= 0 && !m_handed_back); });
            if (m_quit) return;
            hash_file(m_fd, buffer);
            m_handed_back = true;
            wake(m_to_caller, m_caller_sleeping);
        }
    }

    // Hashes `fd` as it is written until the copying thread is done with it
    // or a read-back fails.
    void hash_file(int fd, std::vector<std::byte>& buffer) {
        m_hasher = Blake3Hasher();
        m_error = 0;
        std::uint64_t hashed = 0;
        for (;;) {
            await(m_to_worker, m_worker_sleeping, [&] { return m_done || m_written > hashed; });
            // Read after m_done, so the copying thread's last publish is in it.
            const std::uint64_t written = m_written;
            if (written <= hashed) return;
            while (hashed < written) {
                auto piece = static_cast<std::size_t>(
                    std::min<std::uint64_t>(written - hashed, buffer.size()));
                ssize_t got = retry_on_eintr(
                    [&] { return ::pread(fd, buffer.data(), piece, static_cast<off_t>(hashed)); });
                if (got <= 0) {
                    m_error = got < 0 ? errno : EIO;
                    return;
                }
                m_hasher.update(std::span(buffer).first(static_cast<std::size_t>(got)));
                hashed += static_cast<std::uint64_t>(got);
            }
        }
    }

    Blake3Hasher m_hasher;  // the worker's while it has a file
    int m_error = 0;        // the worker's while it has a file
    std::atomic<int> m_fd{-1};
    std::atomic<std::uint64_t> m_written{0};
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_handed_back{false};
    std::atomic<bool> m_quit{false};
    // Only for sleeping; the state above is read without it.
    std::mutex m_mutex;
    std::condition_variable m_to_worker;
    std::condition_variable m_to_caller;
    std::atomic<bool> m_worker_sleeping{false};
    std::atomic<bool> m_caller_sleeping{false};
    std::thread m_thread;
};

namespace {

TrailingHasher& trailing_hasher() {
    thread_local TrailingHasher hasher;
    return hasher;
}

}  // namespace

TrailingJob::TrailingJob(int fd) : m_hasher(trailing_hasher()) {
    m_hasher.begin(fd);
}

TrailingJob::~TrailingJob() {
    if (!m_finished) (void)m_hasher.finish();
}

void TrailingJob::publish(std::uint64_t offset) {
    m_hasher.publish(offset);
}

std::variant<std::string, int> TrailingJob::finish() {
    m_finished = true;
    return m_hasher.finish();
}

}  // namespace fv::engine
