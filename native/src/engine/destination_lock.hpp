// The lock a backup run holds on its destination root for its whole life, so
// that runs writing one destination, in this process or in others, take
// turns instead of taking each other's copies for clashes.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string_view>

#include "util/file_ops.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace fv::engine {

// An exclusive flock(2) on a descriptor of the root folder itself: the folder
// gets no lock file of ours among the user's names. The lock belongs to the
// open file description, so two runs of one process that each take it
// exclude each other as two processes do; it goes with the descriptor, also
// when the process is killed. Advisory: only our own runs heed it.
class DestinationLock {
public:
    // Takes the lock on the folder `root`, waiting while another run holds
    // it (logged once at INFO). The wait wakes at once on `stop` and then
    // ends as kind Cancelled, the only error. A root that cannot be opened
    // or a drive that cannot lock (some network and FUSE drives) gives a
    // lock that holds nothing, after a WARN line: a backup never fails for
    // want of it. Blocking; the caller's thread.
    static Result<DestinationLock> take(FileOps& ops, const std::filesystem::path& root,
                                        std::string_view job_id, std::stop_token stop);

    // Whether the drive holds the lock for this object.
    bool held() const { return m_fd.valid(); }

private:
    explicit DestinationLock(UniqueFd fd) : m_fd(std::move(fd)) {}

    UniqueFd m_fd;  // closing it releases the lock
};

}  // namespace fv::engine
