// The parsed run history shared by every reader of one history.json in this
// process: parsed once per change of the file, kept while the file's identity
// stays the same, and replaced by this process's own writes.
#pragma once

#include "store/history.hpp"
#include "store/persist.hpp"
#include "util/clock.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace fv::store {

// What tells one version of a file from another without reading it: the
// same device, inode, size, modification and change times.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;

    static FileIdentity of(const struct stat& info);
    // Missing: exists false. None when the path cannot be examined at all
    // (such a file is read again on every call).
    static std::optional<FileIdentity> of_path(const std::filesystem::path& path);

    bool operator==(const FileIdentity&) const = default;
};

// One parse of history.json: the records in file order and the orders the
// listings need. Immutable once made, so readers share it without a lock;
// records are shared between a snapshot and the next one a change makes.
struct HistorySnapshot {
    using RecordPtr = std::shared_ptr<const BackupRecord>;

    RecoveryKind kind = RecoveryKind::Missing;
    std::uint32_t version = 1;
    std::vector<RecordPtr> records;  // oldest first, in the order added
    // Positions in `records`, newest startedAt first; equal times keep their
    // file order.
    std::vector<std::uint32_t> newest_first;
    // Each job's positions, newest first (keys point into the records).
    std::unordered_map<std::string_view, std::vector<std::uint32_t>> by_job;

    static std::shared_ptr<const HistorySnapshot> make(RecoveryKind kind, std::uint32_t version,
                                                       std::vector<RecordPtr> records);
    static std::shared_ptr<const HistorySnapshot> make(RecoveryKind kind, HistoryFile history);

    HistoryFile to_file() const;
};

// One per history.json path, for the life of the process (see for_path).
// Any thread.
class HistoryCache {
public:
    using Snapshot = std::shared_ptr<const HistorySnapshot>;

    explicit HistoryCache(std::filesystem::path path) : m_path(std::move(path)) {}

    // The cache of `path`, shared by every HistoryManager of that path: the
    // run records through one handle, the commands through others, and each
    // must see the other's parse.
    static std::shared_ptr<HistoryCache> for_path(const std::filesystem::path& path);

    // The history as the file holds it. Unchanged file: the kept parse.
    // Changed: one new parse, which callers arriving before it ends wait for
    // and share. A read-only caller never touches the `.bak` copy.
    Snapshot read();

    // For a change under write_lock(): the history as the file holds it at
    // this call (never a parse that began before it), and the identity of
    // the file that parse read.
    struct Fresh {
        Snapshot snapshot;
        std::optional<FileIdentity> file;
    };
    Fresh read_fresh();

    // After this process replaced the file: `snapshot` is what the file with
    // identity `file` holds. None: the file could not be examined after the
    // write, so the next call reads it again.
    void publish(Snapshot snapshot, std::optional<FileIdentity> file);

    // Held from a change's read to its write, beside the cross-process lock.
    std::mutex& write_lock() { return m_write_lock; }

    // Parses made of the file or its `.bak` copy (a test hook).
    std::uint64_t parse_count() const;

    // The clock that tells whether a file read has settled (see load());
    // tests move it past a file they just wrote. Lives as long as the cache.
    void set_clock(const Clock& clock);

private:
    struct Loaded {
        Snapshot snapshot;
        std::optional<FileIdentity> file;
        std::optional<FileIdentity> backup;  // for a damaged file only
        bool reusable = false;
    };

    enum class Freshness { SharedParse, AtCall };
    Fresh read(Freshness freshness);
    bool still_valid() const;  // under m_mutex
    Loaded load();

    const std::filesystem::path m_path;
    std::mutex m_write_lock;

    mutable std::mutex m_mutex;
    std::condition_variable m_loaded;
    bool m_loading = false;
    std::uint64_t m_loads_done = 0;
    Loaded m_current;
    std::uint64_t m_parses = 0;
    const Clock* m_clock = &system_clock();
};

}  // namespace fv::store
