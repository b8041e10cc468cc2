#include "engine/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/decompression.hpp"
#include "engine/encryption.hpp"
#include "engine/exclusion.hpp"
#include "engine/manifest.hpp"
#include "engine/percentage.hpp"
#include "engine/restore_selection.hpp"
#include "engine/scan.hpp"
#include "util/folders.hpp"
#include "util/log.hpp"
#include "util/loose_names.hpp"
#include "util/paths.hpp"
#include "util/stray_sweep.hpp"
#include "util/sys_error.hpp"
#include "util/utf8.hpp"

namespace fv::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view LOG_TARGET = "ferrovane_lib::restore";
constexpr std::string_view CANARY_FILE_NAME = ".ferrovane_canary";
// Pieces of plain and compressed copies; the kernel copies plain files in
// pieces of this size too, so a stop is seen within one piece.
constexpr std::size_t IO_PIECE = 1 << 20;
// The cause of a file refused because an earlier file of the restore took a
// name the target's drive does not tell apart from its own.
constexpr std::string_view TWIN_CLAIMED = "another restored file has the same name on this drive";
// Kept duplicates get "_1", "_2", ... while their time-stamped name is taken.
constexpr unsigned MAX_KEEP_BOTH_ATTEMPTS = 1000;
// Restoring small files is mostly the kernel's work per file, which several
// threads share out; more than this gains little and crowds the machine.
constexpr unsigned MAX_RESTORE_THREADS = 4;

// The extension of a file name as the path rules define it: the part after
// the last dot, none for ".." and for a name whose only dot is its first
// character.
std::optional<std::string_view> extension_of(std::string_view name) {
    if (name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// The name without its extension (the whole name when it has none).
std::string_view stem_of(std::string_view name) {
    if (!extension_of(name)) return name;
    return name.substr(0, name.rfind('.'));
}

std::string_view strip_extension(std::string_view name, std::string_view extension) {
    return extension_of(name) == extension ? stem_of(name) : name;
}

// The restored name of a copy's file name.
std::string_view original_name(std::string_view name) {
    return strip_extension(strip_extension(name, "enc"), "zst");
}

bool later_than(const struct timespec& a, const struct timespec& b) {
    if (a.tv_sec != b.tv_sec) return a.tv_sec > b.tv_sec;
    return a.tv_nsec > b.tv_nsec;
}

// The conflict rule for a target that exists, with its status `existing`
// (not followed: a link there is judged as itself).
bool restore_over(const fs::path& backup, const struct stat& existing,
                  ConflictResolution resolution) {
    if (resolution != ConflictResolution::SkipNewer) return true;
    struct stat copy {};
    if (::stat(backup.c_str(), &copy) != 0) copy.st_mtim = {};
    return later_than(copy.st_mtim, existing.st_mtim);
}

// The prefix of a write failure, as each kind of copy words it.
std::string_view write_prefix(const CopyKind& kind) {
    if (kind.compressed) return "Failed to write decompressed file: ";
    if (kind.encrypted) return "Failed to copy decrypted file: ";
    return "";
}

fs::path folder_of(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// What one restore run keeps between its files: buffers and the decoder
// (allocating them per file costs more than restoring a small file), the
// process's file-creation mask, and the test for the backup's own files.
// Used from the run's thread only.
struct RestoreScratch {
    std::vector<std::byte> buffer = std::vector<std::byte>(IO_PIECE);
    std::optional<ZstdDecoder> decoder;
    mode_t umask = 022;
    std::function<bool(dev_t, ino_t)> is_backup_file;
};

// The process's file-creation mask, read without changing it (umask(2)
// would, for a moment, for every thread).
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Umask:"))
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    return 022;
}

// Copies what `in_fd` holds into `out_fd`: in the kernel where it can, else
// through a buffer. `size` is the input's size when the copy starts; a copy
// in the kernel ends there without asking once more for the end of the file
// (backup copies do not grow while they are restored).
Result<void> copy_contents(FileOps& ops, int in_fd, int out_fd, std::uint64_t size,
                           RestoreScratch& scratch, const std::stop_token& stop) {
    bool kernel_copy = true;
    std::uint64_t copied = 0;
    std::span<std::byte> buffer = scratch.buffer;
    for (;;) {
        if (stop.stop_requested()) return cancelled_error();
        if (kernel_copy) {
            if (copied == size && size > 0) return ok();
            const ssize_t n = ops.copy_file_range(in_fd, out_fd, IO_PIECE);
            if (n > 0) {
                copied += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0) return ok();
            const int err = errno;
            if (err == EINTR) continue;
            const bool unsupported =
                err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF;
            if (!unsupported || copied > 0) return make_error(errno_text(err), ErrorKind::Io);
            kernel_copy = false;
        }
        const std::size_t n = TRY(read_some(ops, in_fd, buffer));
        if (n == 0) return ok();
        TRY(write_all(ops, out_fd, std::span<const std::byte>(buffer).first(n)));
    }
}

// Streams the plaintext of an encrypted or compressed copy into `out_fd`.
Result<void> decode_contents(FileOps& ops, int in_fd, int out_fd, const CopyKind& kind,
                             const std::optional<SecretText>& password, RestoreScratch& scratch,
                             const std::stop_token& stop) {
    const std::string_view prefix = write_prefix(kind);
    const DecodedSink write = [&](std::span<const std::byte> bytes) -> Result<void> {
        auto written = write_all(ops, out_fd, bytes);
        if (!written) return written.error().prefixed(prefix);
        return ok();
    };
    ZstdDecoder* decoder = nullptr;
    if (kind.compressed) {
        if (!scratch.decoder) scratch.decoder.emplace(TRY(ZstdDecoder::create()));
        decoder = &*scratch.decoder;
        decoder->reset();
    }

    if (kind.encrypted) {
        const PlaintextSink plain = [&](std::span<const std::byte> bytes) -> Result<void> {
            if (decoder) return decoder->feed(bytes, write);
            return write(bytes);
        };
        TRY(read_encrypted(stop, ops, in_fd, password->view(), plain));
    } else {
        std::span<std::byte> buffer = scratch.buffer;
        for (;;) {
            if (stop.stop_requested()) return cancelled_error();
            auto n = read_some(ops, in_fd, buffer);
            if (!n) return n.error().prefixed("Failed to read compressed file: ");
            if (*n == 0) break;
            TRY(decoder->feed(std::span<const std::byte>(buffer).first(*n), write));
        }
    }
    if (decoder) TRY(decoder->finish());
    return ok();
}

// The names a restored file may take, tried in order; all in one folder.
struct NamePlan {
    std::function<fs::path(unsigned attempt)> name;
    // Never replace anything: try the next name while one is taken.
    bool keep_existing = false;
    unsigned attempts = 1;
    // The caller just found nothing at the first name.
    bool first_was_free = false;
};

std::string_view read_prefix(const CopyKind& kind) {
    if (kind.encrypted) return "Failed to read encrypted file: ";
    if (kind.compressed) return "Failed to read compressed file: ";
    return "";
}

// Writes one restored file into the open folder `folder`, under the file name
// of one of the plan's paths; returns where it went. `judged`: what the copy
// holds as the selection judged it; nothing to judge it here, from the file
// that is read.
Result<fs::path> write_restored(const fs::path& backup, const std::optional<CopyKind>& judged,
                                int folder, const NamePlan& plan,
                                const std::optional<SecretText>& password, RestoreScratch& scratch,
                                const std::stop_token& stop, FileOps& ops) {
    // Until the file is read, its name is all there is to word a failure by.
    const std::string_view unread_prefix = read_prefix(judged.value_or(claimed_copy_kind(backup)));
    UniqueFd in(ops.open(backup.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0));
    if (!in.valid())
        return make_error(std::string(unread_prefix) + errno_text(errno), ErrorKind::Io);
    struct stat src {};
    if (::fstat(in.get(), &src) != 0)
        return make_error(std::string(unread_prefix) + errno_text(errno), ErrorKind::Io);
    if (!S_ISREG(src.st_mode))
        return make_error(std::string(unread_prefix) + "not a regular file", ErrorKind::Io);
    // O_NONBLOCK kept it from hanging on a FIFO; on a regular file it
    // changes nothing, so it stays.

    const CopyKind kind = judged ? *judged : judge_copy(backup.filename().native(), in.get());
    if (kind.encrypted && !password)
        return make_error("Encryption password required for restore", ErrorKind::InvalidInput);
    const std::string_view write_text = write_prefix(kind);

    const fs::path first = plan.name(0);
    const std::string first_name = first.filename().native();
    if (!plan.keep_existing && !plan.first_was_free) {
        // Replacing the copy itself, or another file of the backup, would
        // destroy what is being restored from.
        struct stat existing {};
        if (::fstatat(folder, first_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            if (existing.st_dev == src.st_dev && existing.st_ino == src.st_ino)
                return make_error("source and destination are the same file",
                                  ErrorKind::InvalidInput);
            if (scratch.is_backup_file && scratch.is_backup_file(existing.st_dev, existing.st_ino))
                return make_error(
                    "the destination " + path_to_text(first) + " is a file of the backup",
                    ErrorKind::InvalidInput);
        }
    }
    const mode_t mode = src.st_mode & 07777;
    auto created = TempFile::create_in(ops, folder, mode);
    if (!created) return created.error().prefixed(write_text);
    TempFile temp = std::move(*created);
    // The umask may have taken bits away; the restored file gets the copy's.
    if ((mode & ~scratch.umask) != mode) (void)::fchmod(temp.fd(), mode);

    if (kind.processed()) {
        TRY(decode_contents(ops, in.get(), temp.fd(), kind, password, scratch, stop));
    } else if (auto copied = copy_contents(ops, in.get(), temp.fd(),
                                           static_cast<std::uint64_t>(src.st_size), scratch, stop);
               !copied) {
        return std::move(copied).error();
    }
    if (stop.stop_requested()) return cancelled_error();

    if (!plan.keep_existing) {
        auto committed = temp.commit_at(folder, first_name.c_str());
        if (!committed) return committed.error().prefixed(write_text);
        return first;
    }
    for (unsigned attempt = 0; attempt < plan.attempts; ++attempt) {
        fs::path name = attempt == 0 ? first : plan.name(attempt);
        auto placed = temp.commit_new_at(folder, name.filename().c_str());
        if (!placed) return placed.error().prefixed(write_text);
        if (*placed) return name;
    }
    return make_error(std::string(write_text) + errno_text(EEXIST), ErrorKind::Io);
}

// The backup's own files by identity, gathered the first time a target on
// the backup's drive already exists (restoring into the backup folder).
class BackupFiles {
public:
    explicit BackupFiles(const std::vector<BackupFile>& files) : m_files(files) {}

    // Any thread.
    bool contains(dev_t device, ino_t inode) {
        std::call_once(m_loaded, [this] {
            for (const auto& file : m_files) {
                struct stat st {};
                if (::lstat(file.full_path.c_str(), &st) == 0) m_ids.insert({st.st_dev, st.st_ino});
            }
        });
        return m_ids.contains({device, inode});
    }

private:
    struct Hash {
        std::size_t operator()(const std::pair<dev_t, ino_t>& id) const {
            return std::hash<std::uint64_t>()(id.second * 0x9E3779B97F4A7C15ULL ^ id.first);
        }
    };
    const std::vector<BackupFile>& m_files;
    std::once_flag m_loaded;
    std::unordered_set<std::pair<dev_t, ino_t>, Hash> m_ids;
};

// The backup folder's files that a restore writes back, in walk order.
std::vector<BackupFile> files_to_restore(const std::stop_token& stop, const fs::path& source,
                                         const ExclusionMatcher& matcher) {
    // Names that other systems reserve are restored like any other: a
    // backup folder holds them only because something put them there.
    ScanOptions options;
    options.skip_reserved_names = false;
    options.skip_backup_entries = true;
    SourceScan scan = collect_source_files(stop, source, matcher, options);
    std::vector<BackupFile> files;
    files.reserve(scan.files.size());
    for (const SourceFile listed : scan.files) {
        // The source's canary, compressed or encrypted all the same, lies at
        // the top; below, a file of that name is the user's (a backup of
        // another folder, say).
        if (listed.folder().empty() && original_name(listed.name()) == CANARY_FILE_NAME) continue;
        files.push_back(BackupFile{fs::path(listed.full_path), fs::path(listed.relative_path)});
    }
    // The order decides which of two files that meet on the target keeps the
    // name; the drive's listing order is not the same from one run to the next.
    std::sort(files.begin(), files.end(), [](const BackupFile& a, const BackupFile& b) {
        return a.relative_path.native() < b.relative_path.native();
    });
    return files;
}

ordered_json progress_payload(const RestoreOptions& options, std::uint64_t current,
                              std::uint64_t total, const fs::path& backup,
                              const RestoreOutcome& counts) {
    return {{"jobId", options.job_id},
            {"current", current},
            {"total", total},
            {"fileName", path_to_text(backup.filename())},
            {"percentage", floored_percentage(current, total)},
            {"filesRestored", counts.files_restored},
            {"filesSkipped", counts.files_skipped}};
}

ordered_json complete_payload(const RestoreOptions& options, const RestoreOutcome& counts,
                              const std::vector<std::string>& messages) {
    return {{"jobId", options.job_id},
            {"status", counts.errors == 0 ? "success" : "partial_failure"},
            {"filesRestored", counts.files_restored},
            {"filesSkipped", counts.files_skipped},
            {"errorsCount", counts.errors},
            {"errorMessages", messages}};
}

Result<void> create_restore_folder(const fs::path& restore_to) {
    const std::string shown = path_to_text(restore_to);
    if (!restore_to.is_absolute()) {
        // A relative folder would land wherever the program happens to run.
        return make_error(
            "Could not create restore folder at:\n" + shown + "\n\nError: path must be absolute",
            ErrorKind::InvalidInput);
    }
    std::error_code ec;
    fs::create_directories(restore_to, ec);
    if (!ec) return ok();
    if (ec == std::errc::no_such_file_or_directory) {
        return make_error("Restore destination not available:\n" + shown +
                              "\n\nPlease check the drive is connected.",
                          ErrorKind::NotFound);
    }
    return make_error(
        "Could not create restore folder at:\n" + shown + "\n\nError: " + ec.message(),
        ErrorKind::Io);
}

// The folders of the restore target that a restore writes into, shared by
// its threads: reached from the target one folder at a time without
// following a link, so nothing is created, replaced or read outside the
// target. Each is cleared, at the first visit and before the restore's
// first file there, of the temporary files a killed restore left in it
// (where the drive has no unnamed files; see StraySweep).
class TargetFolders {
public:
    TargetFolders(FolderTree tree, WallTime began) : m_tree(std::move(tree)), m_sweep(began) {}

    // The open folder `relative` below the target, made when missing. Any
    // thread; each thread asks again only when its folder changes.
    Result<SharedFolder> reach(const fs::path& relative) {
        std::lock_guard lock(m_mutex);
        ReachedFolder reached = TRY(m_tree.reach(relative, MissingFolders::Create));
        m_sweep.visit(relative.native(), reached);
        return std::move(reached.folder);
    }

    // The target itself, open. Any thread.
    int root_fd() const { return m_tree.root_fd(); }

private:
    std::mutex m_mutex;
    FolderTree m_tree;
    StraySweep m_sweep;
};

// What one restore shares between its threads; all of it is read-only
// while files are restored (the clock, the backup-file test and the target's
// folders are safe to call from several threads).
struct RestoreRun {
    const RestoreOptions& options;
    const Clock& clock;
    FileOps& ops;
    std::stop_token stop;
    mode_t umask;
    std::function<bool(dev_t, ino_t)> is_backup_file;
    TargetFolders& folders;
};

// What became of one file.
struct FileOutcome {
    enum class Kind { Restored, Skipped, Failed, FolderFailed, Cancelled };
    Kind kind = Kind::Restored;
    // Failed: the cause; FolderFailed: the whole message.
    std::string message;
};

// Restores files one at a time with its own buffers; one per thread.
class FileRestorer {
public:
    explicit FileRestorer(const RestoreRun& run) : m_run(run) {
        m_scratch.umask = run.umask;
        m_scratch.is_backup_file = run.is_backup_file;
    }

    // `twins`: the restored paths (below the target) of the earlier files
    // whose names the drive may take for this one's; each keeps its name.
    FileOutcome restore(const BackupFile& file, std::span<const fs::path> twins = {}) {
        using Kind = FileOutcome::Kind;
        if (file.superseded) return {Kind::Skipped, {}};
        const RestoreOptions& options = m_run.options;
        // A name that the stripped suffixes leave empty, "." or ".." would
        // name a folder, not a file.
        const fs::path original = restored_relative_path(file);
        const std::string original_file = original.filename().native();
        auto relative = join_inside({}, original);
        if (original_file.empty() || original_file == "." || original_file == ".." || !relative)
            return {Kind::Failed, "invalid file name"};
        const fs::path target = options.restore_to / *relative;
        const fs::path parent = relative->parent_path();
        if (!m_folder || parent != m_last_parent) {
            m_folder.reset();
            auto reached = m_run.folders.reach(parent);
            if (!reached) {
                const Error& error = reached.error();
                // A link on the way leads out of the target: this file fails.
                if (error.error_number == ELOOP) return {Kind::Failed, error.message};
                const std::string shown = path_to_text(target.parent_path());
                log(LogLevel::Warn, LOG_TARGET, "Failed to create directory during restore",
                    {{"path", shown}, {"error", error.message}});
                return {Kind::FolderFailed,
                        "Failed to create directory " + shown + ": " + error.message};
            }
            m_folder = std::move(*reached);
            m_last_parent = parent;
        }

        // Whether the drive takes the name for an earlier twin's is asked of
        // the drive, in the folder that holds both.
        const bool claimed = std::any_of(twins.begin(), twins.end(), [&](const fs::path& twin) {
            return names_meet(m_run.ops, m_run.folders.root_fd(), twin.native(),
                              relative->native());
        });
        if (claimed && options.resolution != ConflictResolution::KeepBoth)
            return {Kind::Failed, std::string(TWIN_CLAIMED)};

        // One look at the target serves the rule, the name and the checks:
        // most restores write into an empty folder.
        struct stat existing {};
        const bool exists = ::fstatat(m_folder->get(), target.filename().c_str(), &existing,
                                      AT_SYMLINK_NOFOLLOW) == 0;
        if (exists && !restore_over(file.full_path, existing, options.resolution))
            return {Kind::Skipped, {}};
        NamePlan plan{[&](unsigned) { return target; }, false, 1, !exists};
        if (options.resolution == ConflictResolution::KeepBoth) {
            const std::tm now = m_run.clock.local_time(m_run.clock.now_utc());
            // An existing target is never replaced: the copy goes beside it,
            // and beside that too while the stamped name is taken.
            plan.keep_existing = true;
            plan.attempts = MAX_KEEP_BOTH_ATTEMPTS;
            const bool taken = exists || claimed;
            plan.name = [&target, now, taken](unsigned attempt) {
                if (!taken) return attempt == 0 ? target : keep_both_path(target, now, attempt - 1);
                return keep_both_path(target, now, attempt);
            };
        }
        auto written =
            write_restored(file.full_path, file.kind, m_folder->get(), plan,
                           options.encryption_password, m_scratch, m_run.stop, m_run.ops);
        if (written) return {Kind::Restored, {}};
        if (written.error().kind == ErrorKind::Cancelled) return {Kind::Cancelled, {}};
        return {Kind::Failed, written.error().message};
    }

private:
    const RestoreRun& m_run;
    RestoreScratch m_scratch;
    fs::path m_last_parent;  // below the target
    SharedFolder m_folder;   // that folder, open
};

// Which files must wait for every earlier one: copies that restore to the
// same name as another (the later one's rule looks at what the earlier one
// wrote), and encrypted copies (each key derivation takes 64 MiB).
std::vector<bool> files_restored_in_order(const std::vector<BackupFile>& files) {
    std::unordered_map<std::string, std::size_t> names;
    names.reserve(files.size());
    for (const auto& file : files) ++names[restored_relative_path(file).native()];
    std::vector<bool> in_order(files.size());
    for (std::size_t i = 0; i < files.size(); ++i)
        in_order[i] =
            names[restored_relative_path(files[i]).native()] > 1 || files[i].kind.encrypted;
    return in_order;
}

// The restored path of a file of the backup below the target; nothing for a
// name that cannot be restored.
std::optional<fs::path> restored_path(const BackupFile& file) {
    auto relative = join_inside({}, restored_relative_path(file));
    if (!relative) return std::nullopt;
    return std::move(*relative);
}

// For each file, the earlier files whose restored paths differ from its own
// only as a drive that folds case may not tell apart: twins, of which the
// first keeps the name wherever the drive takes them for one.
std::vector<std::vector<std::uint64_t>> earlier_twins(const std::vector<BackupFile>& files) {
    std::vector<std::vector<std::uint64_t>> twins(files.size());
    LooseNames seen(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto path = restored_path(files[i]);
        if (!path) continue;
        const std::uint64_t hash = loose_name_hash(path->native());
        for (const std::uint64_t earlier : seen.taken(hash))
            if (restored_path(files[earlier]) != path) twins[i].push_back(earlier);
        seen.take(hash, i);
    }
    return twins;
}

// Threads that restore the files handed to them, each with its own
// FileRestorer; outcomes are taken back by index.
class RestoreWorkers {
public:
    RestoreWorkers(unsigned count, const RestoreRun& run, const std::vector<BackupFile>& files)
        : m_files(files), m_outcomes(files.size()), m_done(files.size(), 0) {
        for (unsigned i = 0; i < count; ++i) m_threads.emplace_back([this, &run] { work(run); });
    }
    // Files handed but not started are dropped; those in hand finish (a
    // stop ends them fast, leaving nothing behind).
    ~RestoreWorkers() {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
            m_queue.clear();
        }
        m_ready.notify_all();
        m_threads.clear();  // joins
    }

    void hand(std::size_t index) {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(index);
            ++m_handed;
        }
        m_ready.notify_one();
    }

    // Waits for file `index` (handed before) and returns its outcome.
    FileOutcome take(std::size_t index) {
        std::unique_lock lock(m_mutex);
        m_finished.wait(lock, [&] { return m_done[index] != 0; });
        return std::move(m_outcomes[index]);
    }

    // Waits until every file handed so far is done.
    void wait_idle() {
        std::unique_lock lock(m_mutex);
        m_finished.wait(lock, [&] { return m_finished_count == m_handed; });
    }

private:
    void work(const RestoreRun& run) {
        FileRestorer restorer(run);
        for (;;) {
            std::size_t index = 0;
            {
                std::unique_lock lock(m_mutex);
                m_ready.wait(lock, [&] { return m_closed || !m_queue.empty(); });
                if (m_queue.empty()) return;
                index = m_queue.front();
                m_queue.pop_front();
            }
            FileOutcome outcome = restorer.restore(m_files[index]);
            {
                std::lock_guard lock(m_mutex);
                m_outcomes[index] = std::move(outcome);
                m_done[index] = 1;
                ++m_finished_count;
            }
            m_finished.notify_all();
        }
    }

    const std::vector<BackupFile>& m_files;
    std::vector<FileOutcome> m_outcomes;
    std::vector<char> m_done;
    std::size_t m_handed = 0;
    std::size_t m_finished_count = 0;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_finished;
    std::deque<std::size_t> m_queue;
    bool m_closed = false;
    std::vector<std::jthread> m_threads;  // last: joined before the rest goes
};

}  // namespace

ConflictResolution parse_conflict_resolution(const std::optional<std::string>& text) {
    if (text == "overwrite_all") return ConflictResolution::OverwriteAll;
    if (text == "keep_both") return ConflictResolution::KeepBoth;
    return ConflictResolution::SkipNewer;
}

std::string_view conflict_resolution_name(ConflictResolution resolution) {
    switch (resolution) {
        case ConflictResolution::SkipNewer:
            return "SkipNewer";
        case ConflictResolution::OverwriteAll:
            return "OverwriteAll";
        case ConflictResolution::KeepBoth:
            return "KeepBoth";
    }
    return "SkipNewer";
}

fs::path get_original_filename(const fs::path& path) {
    const std::string name = path.filename().native();
    const std::string_view original = original_name(name);
    if (original.size() == name.size()) return path;
    fs::path out = path;
    out.replace_filename(std::string(original));
    return out;
}

fs::path keep_both_path(const fs::path& target, const std::tm& local_time, unsigned attempt) {
    const std::string name = target.filename().native();
    std::string stem = name.empty() ? std::string("file") : to_utf8_lossy(stem_of(name));
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local_time);
    std::string file = stem + "_" + stamp;
    if (attempt > 0) file += "_" + std::to_string(attempt);
    if (auto extension = extension_of(name)) file += "." + to_utf8_lossy(*extension);
    return folder_of(target) / file;
}

bool should_restore(const fs::path& backup, const fs::path& target, ConflictResolution resolution) {
    struct stat existing {};
    if (::lstat(target.c_str(), &existing) != 0) return true;
    return restore_over(backup, existing, resolution);
}

Result<void> restore_file_with_pipeline(std::stop_token stop, const fs::path& backup,
                                        const fs::path& destination,
                                        const std::optional<SecretText>& password,
                                        Placement placement, FileOps& ops) {
    const fs::path parent = folder_of(destination);
    if (claimed_copy_kind(backup).processed()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return make_error("Failed to create directory: " + ec.message(), ErrorKind::Io);
    }
    UniqueFd folder(ops.open(parent.c_str(), O_RDONLY | O_DIRECTORY, 0));
    if (!folder.valid()) {
        const int err = errno;
        return make_error(std::string(write_prefix(claimed_copy_kind(backup))) + errno_text(err),
                          ErrorKind::Io);
    }
    NamePlan plan{[&](unsigned) { return destination; }, placement == Placement::NewOnly, 1};
    RestoreScratch scratch;
    scratch.umask = current_umask();
    TRY(write_restored(backup, std::nullopt, folder.get(), plan, password, scratch, stop, ops));
    return ok();
}

Result<RestoreOutcome> perform_restore(std::stop_token stop, const RestoreOptions& options,
                                       EventSink& events, const Clock& clock, FileOps& ops) {
    // By the wall clock, the one the target's drive stamps files with.
    const WallTime began = std::chrono::system_clock::now();
    struct stat source_st {};
    if (::stat(options.source.c_str(), &source_st) != 0) {
        return make_error("Backup folder not found: " + path_to_text(options.source) +
                              "\n\nMake sure the backup drive is connected.",
                          ErrorKind::NotFound);
    }
    log(LogLevel::Info, LOG_TARGET, "Starting restore operation",
        {{"job_id", options.job_id},
         {"job_name", options.job_name},
         {"source", path_to_text(options.source)},
         {"restore_to", path_to_text(options.restore_to)},
         {"resolution", std::string(conflict_resolution_name(options.resolution))}});
    TRY(create_restore_folder(options.restore_to));

    // The job's patterns apply below the backup folder, never to the
    // folder's own place.
    const ExclusionMatcher matcher = TRY(build_exclusion_matcher(options.exclusion_patterns));
    std::vector<BackupFile> files = files_to_restore(stop, options.source, matcher);
    judge_copies(stop, files);
    mark_superseded_copies(files, options.source);

    RestoreOutcome counts;
    std::vector<std::string> messages;
    auto cancelled = [&] {
        events.emit("restore-cancelled", options.job_id);
        counts.status = RestoreOutcome::Status::Cancelled;
        return counts;
    };
    // Stopped while the backup folder was listed: before any file.
    if (stop.stop_requested()) return cancelled();
    if (files.empty()) {
        events.emit("restore-complete", complete_payload(options, counts, messages));
        return counts;
    }

    auto target = FolderTree::open(ops, options.restore_to);
    if (!target) {
        return make_error("Could not create restore folder at:\n" +
                              path_to_text(options.restore_to) +
                              "\n\nError: " + target.error().message,
                          ErrorKind::Io);
    }
    TargetFolders folders(std::move(*target), began);
    BackupFiles backup_files(files);
    const RestoreRun run{options,
                         clock,
                         ops,
                         stop,
                         current_umask(),
                         [&](dev_t device, ino_t inode) {
                             return device == source_st.st_dev &&
                                    backup_files.contains(device, inode);
                         },
                         folders};
    const std::uint64_t total = files.size();
    std::vector<bool> in_order = files_restored_in_order(files);
    // A twin waits for the earlier ones: the drive can only be asked about a
    // name once the earlier file has it.
    const std::vector<std::vector<std::uint64_t>> twins = earlier_twins(files);
    for (std::size_t i = 0; i < files.size(); ++i)
        if (!twins[i].empty()) in_order[i] = true;
    FileRestorer own(run);
    std::optional<RestoreWorkers> workers;
    const unsigned threads = options.threads != 0 ? options.threads
                                                  : std::clamp(std::thread::hardware_concurrency(),
                                                               1u, MAX_RESTORE_THREADS);
    if (threads > 1) workers.emplace(threads, run, files);

    // Files are handed to the workers a window ahead and reported strictly
    // in list order; a file whose turn depends on an earlier one (two copies
    // that restore to one name) or that is costly in memory (an encrypted
    // copy's key derivation) waits until every earlier file is done.
    std::uint64_t handed = 0;
    for (std::uint64_t i = 0; i < total; ++i) {
        // Seen before each file's turn; files handed ahead and done meanwhile stay.
        if (stop.stop_requested()) return cancelled();
        FileOutcome outcome;
        if (!workers || in_order[i]) {
            if (workers) workers->wait_idle();
            std::vector<fs::path> twin_paths;
            for (const std::uint64_t twin : twins[i])
                if (auto path = restored_path(files[twin])) twin_paths.push_back(std::move(*path));
            outcome = own.restore(files[i], twin_paths);
            handed = std::max(handed, i + 1);
        } else {
            while (handed < total && handed < i + 2 * threads && !in_order[handed] &&
                   !stop.stop_requested())
                workers->hand(handed++);
            if (handed <= i) return cancelled();  // stopped before this file's turn
            outcome = workers->take(i);
        }

        const std::string backup_text = path_to_text(files[i].full_path);
        switch (outcome.kind) {
            case FileOutcome::Kind::Cancelled:
                // The file in hand is dropped whole; what was restored stays.
                return cancelled();
            case FileOutcome::Kind::FolderFailed:
                ++counts.errors;
                messages.push_back(std::move(outcome.message));
                continue;  // no progress for a file that never got its folder
            case FileOutcome::Kind::Failed:
                ++counts.errors;
                messages.push_back("Failed to restore " + backup_text + ": " + outcome.message);
                log(LogLevel::Warn, LOG_TARGET, "Failed to restore file",
                    {{"source", backup_text}, {"error", outcome.message}});
                break;
            case FileOutcome::Kind::Skipped:
                ++counts.files_skipped;
                break;
            case FileOutcome::Kind::Restored:
                ++counts.files_restored;
                break;
        }
        events.emit("restore-progress",
                    progress_payload(options, i + 1, total, files[i].full_path, counts));
    }

    events.emit("restore-complete", complete_payload(options, counts, messages));
    log(LogLevel::Info, LOG_TARGET, "Restore operation completed",
        {{"job_id", options.job_id},
         {"job_name", options.job_name},
         {"restored", std::to_string(counts.files_restored)},
         {"skipped", std::to_string(counts.files_skipped)},
         {"errors", std::to_string(counts.errors)}});
    return counts;
}

}  // namespace fv::engine
