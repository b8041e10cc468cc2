// The copy workers of a backup run: the threads that write its copies, and
// the ring of file turns they work on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/copy.hpp"
#include "engine/manifest.hpp"
#include "engine/scan.hpp"
#include "util/file_ops.hpp"
#include "util/folders.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace fv::engine {

// One file's turn in the local phase.
struct Slot {
    enum class Kind {
        Unchanged,     // its manifest entry matches: nothing is looked at
        FolderFailed,  // its parent folder could not be made
        Current,       // its copy is as new as the source
        Refused,       // another file of this run was copied to its target
        Copy,          // copied (or not) by a copy worker
    };
    Kind kind = Kind::Copy;
    std::string key;
    std::optional<ManifestEntry> meta;
    std::optional<Manifest::Ref> before;  // its previous entry, if any
    std::filesystem::path destination;
    // The destination's folder, open, and where the replaced copy is kept,
    // if it is; let go once the slot is finished, so that the open folders
    // are only those of files in flight (see CopyWorkers::room_for_folder).
    SharedFolder folder;
    SharedFolder version_folder;
    bool hash_copy = false;  // Current: hash the copy on a copy worker
    bool replaces = false;   // Copy: a file was at the destination path
    // Copy: the plain copy there may hold the source's bytes already; a copy
    // worker compares them before it keeps a version or copies.
    bool compare = false;
    bool skipped = false;    // not begun: the run was stopped first
    bool in_flight = false;  // started and not yet waited for (run's thread)
    std::string folder_text, error;
    // Written by the copy worker; read after `done`.
    std::optional<Result<CopiedFile>> result;
    // The source's metadata after its copy (or as compared, when matched).
    std::optional<ManifestEntry> after;
    std::optional<std::string> hash;  // Current, or matched: the copy's hash
    bool matched = false;             // compare: the copy held the source's bytes
    // Set by the copy worker once it is finished with the slot (release),
    // read by the run's thread (acquire) before it reads the results.
    std::atomic<bool> done{true};
};

// Plain copies are bound by system calls and the page cache, and gain
// little past four at a time; compression is bound by the processor.
unsigned copy_thread_count(bool compression, std::uint64_t files);

// The copy workers of one local phase and the ring of file turns they work
// on. The run's thread fills a slot, starts it, hands the started slots over
// in a batch (release), and later waits for them in order; a worker copies
// it (or, for a current copy the manifest does not describe, hashes it), or
// the run's thread does, when it waits for a file no worker has begun. A
// copy that may hold the source's bytes already is compared with it first,
// and then neither kept as a version nor copied again when it does. The
// workers share one copy registry, which keeps the first file in the run's
// order on a target two files of the run reach under different names that
// the run's claims did not catch. Every public member is for the run's
// thread.
class CopyWorkers {
public:
    // For a run of `files` files.
    CopyWorkers(unsigned threads, std::uint64_t files, CopySettings settings,
                std::optional<std::uint32_t> versions, FileOps& ops, std::stop_token stop);
    ~CopyWorkers();
    CopyWorkers(const CopyWorkers&) = delete;
    CopyWorkers& operator=(const CopyWorkers&) = delete;

    // How many files may lie between the oldest one not yet waited for and
    // the next one handed over, copied or not.
    std::uint64_t window() const { return m_slots.size(); }

    // Whether another file may be started: the copies in flight are bounded
    // apart from the window.
    bool room_for_copy() const { return m_in_flight < m_copies_ahead; }

    // Whether the run may hand over a file whose folder is not the last one
    // handed over. The folders of the files in flight stay open, and a
    // window of files one per folder would hold as many open folders as
    // files: a bounded number of them keeps a run within the open-file
    // limit, whatever the tree and the number of cores.
    bool room_for_folder() const { return m_folders.size() < MAX_OPEN_FOLDERS; }

    // The slot of file `index`, for the run's thread to fill before start().
    Slot& slot(std::uint64_t index);

    // Queues the slot of file `index` for a worker; the workers see it at
    // the next release() or wait().
    void start(std::uint64_t index, SourceFile file, SystemTime now);

    // Hands the slots started since the last call to the workers, waking
    // only as many sleeping workers as there are new files.
    void release();

    // Whether the slot of file `index` is finished, without waiting.
    bool ready(std::uint64_t index) const {
        return m_slots[index % m_slots.size()].done.load(std::memory_order_acquire);
    }

    // The slot of file `index` once it is finished: copied by a worker, or
    // here, on the run's thread, when no worker had begun it.
    Slot& wait(std::uint64_t index);

private:
    struct Job {
        std::uint64_t index;
        SourceFile file;
        SystemTime now;
        bool skip = false;
    };
    static constexpr std::uint64_t NOTHING_AWAITED = UINT64_MAX;
    // What the run's thread and the workers share.
    struct Shared {
        std::deque<Job> queue;
        std::size_t idle = 0;                     // workers waiting for a file
        std::uint64_t awaited = NOTHING_AWAITED;  // the slot the run's thread sleeps on
        bool quit = false;
    };
    static constexpr std::size_t MAX_OPEN_FOLDERS = 24;

    // A run of started files that share their folders: the first one's index.
    struct FolderRun {
        std::uint64_t first;
        const UniqueFd* folder;
        const UniqueFd* version_folder;
    };

    void work();
    // The next file of the queue (only file `only`, if given), taken in
    // queue order with the stop read as it is taken: once one file is
    // skipped, every later one is, so the files begun are the first ones of
    // the run's order. Called with the lock held.
    std::optional<Job> take(Shared& shared, std::optional<std::uint64_t> only = {});
    // Copies (or skips) the file of `job` and marks its slot done.
    void finish(const Job& job);
    void copy(Slot& slot, std::uint64_t index, SourceFile file, SystemTime now);

    const CopySettings m_settings;
    const std::optional<std::uint32_t> m_versions;
    FileOps& m_ops;
    const std::stop_token m_stop;
    CopyRegistry m_registry;
    const std::size_t m_copies_ahead;
    std::vector<Slot> m_slots;
    std::size_t m_in_flight = 0;      // run's thread only: started, not yet waited for
    std::vector<Job> m_started;       // run's thread only: started, not yet released
    std::deque<FolderRun> m_folders;  // run's thread only: of the files not yet waited for
    Guarded<Shared> m_shared;
    std::condition_variable m_to_workers;  // the queue grew, or quit
    std::condition_variable m_to_run;      // the awaited slot is done
    std::vector<std::thread> m_threads;
};

}  // namespace fv::engine
