// Per-file steps of a backup run: change detection and writing one copy
// (plain, zstd-compressed or encrypted) into the destination tree.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/manifest_entry.hpp"
#include "engine/scan.hpp"
#include "util/file_ops.hpp"
#include "util/result.hpp"

namespace fv::engine {

// Size and modification time of `path` (symbolic links followed), without a
// hash; nothing when the file cannot be examined or is dated before 1970.
std::optional<ManifestEntry> get_file_meta(const std::filesystem::path& path);

// What one metadata read of a source file (links followed) tells the
// change test.
struct SourceStat {
    bool readable = false;
    int error = 0;  // errno when unreadable
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    long mtime_nsec = 0;

    // Size and whole seconds, as the manifest keeps them; nothing when the
    // file cannot be examined or is dated before 1970.
    std::optional<ManifestEntry> meta() const;
};
SourceStat read_source_stat(const char* path);
// The same for the file `name` in the open folder `folder` (symbolic links
// followed, as by path).
SourceStat read_source_stat_at(int folder, const char* name);
// The reads of every file of `files`, by index, made by one thread per core
// (at most eight) at once: on an unchanged tree they are most of a run (each
// costs a system call; on a virtual machine that is a few microseconds).
// Each file is looked up in its folder, opened once for the files of the
// folder that follow one another in the list: by its full path the kernel
// would walk every folder above it again. A folder that cannot be opened
// leaves its files to their full paths, whose errors are the ones to keep.
std::vector<SourceStat> read_source_stats_of(const SourceList& files);

// The change test on both metadata reads: whether the source `source` (its
// read `src`) must be copied over the copy whose status is `dst`. Anything
// but a regular file in the copy's place, an unreadable source (logged),
// another size, or a source modified later than the copy (to the
// nanosecond) asks for a copy. Safe on any thread.
bool copy_due(std::string_view source, const SourceStat& src, const struct stat& dst);

// Whether `source` must be copied over `destination`, judged from metadata
// alone (copy_due; a missing or unreadable destination asks for a copy). A
// plain copy takes the time of copying as its modification time, so an
// unchanged source compared with its own copy gives false.
bool needs_copy(const std::filesystem::path& source, const std::filesystem::path& destination);

// Whether a file's extension (after the last ".", not counting a leading
// one; compared lower-cased) names an already-compressed format that is
// never compressed again.
bool is_already_compressed(const std::filesystem::path& path);
// The same for a file name.
bool has_compressed_extension(std::string_view file_name);

// What follows the last "/" of `path` (the whole of it without one).
std::string_view last_component(std::string_view path);

// `path` with `suffix` appended to its whole file name (a.txt -> a.txt.zst).
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

struct CopySettings {
    bool compression = false;
    bool encryption = false;
    // Encryption happens only with a password; without one the copy stays as
    // written (the run warns about it).
    std::optional<std::string> password;
};

struct CopiedFile {
    // What the run adds to its byte total: the bytes copied for a plain copy,
    // the source's size otherwise (never the size of what was written).
    std::uint64_t bytes = 0;
    // BLAKE3 of the bytes written, for a copy written to the plain
    // destination path; absent for compressed and encrypted copies.
    std::optional<std::string> blake3;
    std::filesystem::path written_path;
    // The source's size and modification time as copied (it did not change
    // during the copy); nothing when it is dated before 1970.
    std::optional<ManifestEntry> source;
};

// The copies written by one run, by (device, inode), each with the turn (the
// position in the run's order) of the file it holds. Two source files can land
// on one destination file: "a.txt" compressed and a source file "a.txt.zst",
// or "Report.txt" and "report.txt" on a drive that folds case. The later file
// is then refused instead of silently replacing the earlier one, whichever of
// them the copy workers finish first. Identity only catches names that share
// an inode (some drives give each spelling its own): a run asks the drive
// about such names before they are copied, and this is the last guard. One
// registry per run, shared by every thread that copies for it.
class CopyRegistry {
public:
    // The turn of copies made one after another, each later than the last.
    static constexpr std::uint64_t NEXT_TURN = UINT64_MAX;

    // Commits the staged copy `file` ((device, inode)) of the file with
    // `turn` as `target`, unless an earlier file's copy is there: then
    // nothing is committed and the answer is false. A later file's copy
    // found there is overruled and replaced. Two threads can never both take
    // one target: a free name is taken by a link that never replaces, and a
    // taken one is looked at and replaced as one step under the registry's
    // commit lock. `target` is the name `name` in the open folder `folder`;
    // `replaces`: the caller saw a file there a moment ago, so the free
    // name's link, which would fail, is not tried.
    Result<bool> take(int folder, const char* name, dev_t device, ino_t inode, std::uint64_t turn,
                      TempFile& file, bool replaces = false);
    // Whether (device, inode) is a copy this run wrote.
    bool contains(dev_t device, ino_t inode) const;
    // Whether the copy of the file with `turn` was replaced by an earlier
    // file's copy of the same target after it was made: that file then
    // counts as refused.
    bool overruled(std::uint64_t turn) const;

private:
    using Id = std::pair<dev_t, ino_t>;
    struct Hash {
        std::size_t operator()(const Id& key) const {
            return std::hash<std::uint64_t>()(key.second * 0x9E3779B97F4A7C15ULL ^ key.first);
        }
    };
    // The copies written, spread over shards by identity, so that threads
    // recording copies seldom wait for each other.
    struct Shard {
        mutable std::mutex mutex;
        std::unordered_map<Id, std::uint64_t, Hash> written;
    };
    static constexpr std::size_t SHARDS = 16;

    Shard& shard(const Id& id) { return m_shards[Hash()(id) % SHARDS]; }
    const Shard& shard(const Id& id) const { return m_shards[Hash()(id) % SHARDS]; }
    void record(const Id& id, std::uint64_t turn);
    // Drops the record of `id` if it is still the one of `turn`.
    void forget(const Id& id, std::uint64_t turn);
    // The turn recorded for `id`, if any.
    std::optional<std::uint64_t> turn_of(const Id& id) const;
    // take() with the commit lock held. `lock_free_names`: the drive has
    // unnamed files, whose free names other threads take without the lock.
    Result<bool> take_locked(int folder, const char* name, const Id& own, std::uint64_t turn,
                             TempFile& file, bool lock_free_names);

    std::array<Shard, SHARDS> m_shards;
    // Held while a taken target is looked at and replaced.
    std::mutex m_commit_mutex;
    mutable std::mutex m_overruled_mutex;
    std::unordered_set<std::uint64_t> m_overruled;
    std::atomic<bool> m_any_overruled{false};
};

// The text of a copy refused because another file of the run was copied to
// the same target.
std::string overwrite_refused_message(const std::filesystem::path& target);

// Where one copy goes: `path`, the source's mirror path in the destination
// tree, which names the copy in messages and results, and `folder`, its
// parent folder, open (reached by the caller), in which the copy takes the
// name of `path` (with ".zst" or ".enc" appended as the copy's kind asks).
struct CopyDestination {
    int folder;
    std::filesystem::path path;
    // A file was at `path` itself when the caller looked: a plain copy then
    // goes straight to replacing it.
    bool replaces = false;
};

// Writes one copy of `source` for `destination`: plain, compressed (".zst"
// appended, unless the extension is already compressed) and/or encrypted
// (".enc" appended). Every copy is staged in a temporary file in the
// destination folder and renamed over its target only when complete, so a
// failure leaves the previous copy intact. Symbolic links are not followed:
// not at the source, and a link in the copy's place is replaced.
//
// How a failure is booked follows its kind: Locked when opening or reading
// the source was refused (EACCES, EPERM, EBUSY), NotFound when the source is
// gone, Cancelled when `stop` was requested (seen between pieces of work);
// anything else, the destination side included, is an error of the run.
// `turn` orders this file among the run's files for `registry` (see there).
// Safe to call from several threads at once with one registry.
Result<CopiedFile> copy_one_file(std::stop_token stop, const char* source,
                                 const CopyDestination& destination, const CopySettings& settings,
                                 CopyRegistry& registry, FileOps& ops = system_file_ops(),
                                 std::uint64_t turn = CopyRegistry::NEXT_TURN);
// The same with the destination's folder opened by its path, links followed:
// for a caller that trusts every folder of the path (its parent must exist).
Result<CopiedFile> copy_one_file(std::stop_token stop, const std::filesystem::path& source,
                                 const std::filesystem::path& destination,
                                 const CopySettings& settings, CopyRegistry& registry,
                                 FileOps& ops = system_file_ops(),
                                 std::uint64_t turn = CopyRegistry::NEXT_TURN);

// The BLAKE3 hash of the copy `name` in the open folder `folder`, which must
// be a regular file (a link there is not followed). Safe on any thread.
Result<std::string> hash_copy(FileOps& ops, int folder, const char* name);

// A copy found to hold its source's bytes already.
struct MatchedCopy {
    std::string blake3;    // of the copy, taken as it was compared
    ManifestEntry source;  // the source's size and time as compared
};

// Whether the copy `name` in the open folder `folder`, a regular file (a link
// there is not followed), holds exactly the bytes of `source`, the two read
// side by side and the copy hashed on the way. Nothing when they differ,
// when either cannot be read, when the source changed while it was read (its
// size or modification time moved), or when it is dated before 1970. Safe on
// any thread.
std::optional<MatchedCopy> match_copy(FileOps& ops, const char* source, int folder,
                                      const char* name);

}  // namespace fv::engine
