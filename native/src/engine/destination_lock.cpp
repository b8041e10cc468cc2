#include "engine/destination_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "util/log.hpp"
#include "util/sys_error.hpp"
#include "util/utf8.hpp"

namespace fv::engine {
namespace {

constexpr std::string_view LOG_TARGET = "ferrovane_lib::backup";

// A blocking flock(2) cannot be woken by a stop request, so a held lock is
// tried again this often; the wait between tries wakes at once on a stop.
// Runs take turns at most this late after one ends.
constexpr std::chrono::milliseconds RETRY_PERIOD{100};

}  // namespace

Result<DestinationLock> DestinationLock::take(FileOps& ops, const std::filesystem::path& root,
                                              std::string_view job_id, std::stop_token stop) {
    auto unlocked = [&](int error_number) {
        log(LogLevel::Warn, LOG_TARGET,
            "Cannot lock the backup destination; another run may write to it at the same time",
            {{"job_id", std::string(job_id)},
             {"destination", path_to_text(root)},
             {"error", errno_text(error_number)}});
        return DestinationLock(UniqueFd());
    };
    UniqueFd fd(ops.open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY, 0));
    if (!fd.valid()) return unlocked(errno);

    std::mutex mutex;
    std::condition_variable_any retry;
    std::unique_lock guard(mutex);
    bool waiting = false;
    for (;;) {
        if (ops.flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return DestinationLock(std::move(fd));
        const int error_number = errno;
        if (error_number == EINTR) continue;
        // Every other failure (ENOLCK, EOPNOTSUPP, ENOSYS, EINVAL...) is a
        // drive that cannot lock, not a lock someone holds.
        if (error_number != EWOULDBLOCK) return unlocked(error_number);
        if (stop.stop_requested()) return cancelled_error();
        if (!waiting) {
            log(LogLevel::Info, LOG_TARGET,
                "Waiting for another backup to the same destination to finish",
                {{"job_id", std::string(job_id)}, {"destination", path_to_text(root)}});
            waiting = true;
        }
        retry.wait_for(guard, stop, RETRY_PERIOD, [] { return false; });
    }
}

}  // namespace fv::engine
