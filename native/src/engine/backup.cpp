#include "engine/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <system_error>

#include "engine/copy.hpp"
#include "engine/copy_workers.hpp"
#include "engine/destination_checks.hpp"
#include "engine/destination_lock.hpp"
#include "engine/drive_flusher.hpp"
#include "engine/exclusion.hpp"
#include "engine/manifest.hpp"
#include "engine/notifications.hpp"
#include "engine/own_entries.hpp"
#include "engine/ransomware.hpp"
#include "engine/run_outcome.hpp"
#include "engine/scan.hpp"
#include "engine/target_claims.hpp"
#include "engine/versioning.hpp"
#include "store/errors.hpp"
#include "util/folders.hpp"
#include "util/log.hpp"
#include "util/loose_names.hpp"
#include "util/stray_sweep.hpp"
#include "util/sys_error.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace fv::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG_TARGET = "ferrovane_lib::backup";
constexpr std::string_view NOTIFY_TARGET = "ferrovane_lib::notifications";
constexpr std::uint64_t PROGRESS_EVERY = 500;

constexpr std::string_view ENCRYPTION_WARNING =
    "Encryption is not available yet \xE2\x80\x94 files will be stored unencrypted.";

std::string bool_text(bool value) {
    return value ? "true" : "false";
}

// The notices of one run, sent as "notification" events and, for the two
// endings of a finished run, as desktop notifications while the user allows
// them (read afresh for each).
class Notifier {
public:
    Notifier(RunHost& host, const BackupOptions& options) : m_host(host), m_options(options) {}

    void started() {
        log(LogLevel::Debug, NOTIFY_TARGET, "Sending backup started notification",
            {{"job_id", m_options.job_id}});
        send(backup_started_notice(m_options.job_id, m_options.job_name, m_options.backup_type));
    }
    void complete(std::uint64_t copied, std::uint64_t skipped, std::uint64_t duration) {
        log(LogLevel::Info, NOTIFY_TARGET, "Sending backup complete notification",
            {{"job_id", m_options.job_id}});
        send(backup_complete_notice(m_options.job_id, m_options.job_name, copied, skipped,
                                    duration));
    }
    void failed(std::uint64_t errors) {
        log(LogLevel::Warn, NOTIFY_TARGET, "Sending backup failed notification",
            {{"job_id", m_options.job_id}});
        send(backup_failed_notice(m_options.job_id, m_options.job_name, errors));
    }
    void cancelled() {
        log(LogLevel::Info, NOTIFY_TARGET, "Sending backup cancelled notification",
            {{"job_id", m_options.job_id}});
        send(backup_cancelled_notice(m_options.job_id, m_options.job_name));
    }

private:
    void send(const RunNotice& notice) {
        m_host.emit("notification", to_json(notice.payload));
        if (!notice.desktop) return;
        if (!m_host.load_config().desktop_notifications) return;
        m_host.notify(notice.desktop->title, escape_notification_markup(notice.desktop->body));
    }

    RunHost& m_host;
    const BackupOptions& m_options;
};

// The "backup-progress" events of the cloud phase.
class CloudProgressEvents final : public CloudProgress {
public:
    CloudProgressEvents(RunHost& host, std::string_view job_id) : m_host(host), m_job_id(job_id) {}
    void report(std::uint64_t current, std::uint64_t total, std::string_view name,
                std::uint64_t uploaded, std::uint64_t unchanged) override {
        m_host.emit("backup-progress",
                    to_json(ProgressPayload{m_job_id, current, total, cloud_progress_name(name),
                                            uploaded, unchanged}));
    }

private:
    RunHost& m_host;
    std::string_view m_job_id;
};

// The name a progress event shows for a file: its last path component.
std::string progress_file_name(std::string_view full_path) {
    return to_utf8_lossy(last_component(full_path));
}

// The destination folder the run last made sure of (relative to the root),
// open, and whether the run made it (it was missing).
struct ParentFolder {
    std::string relative;
    ReachedFolder reached;
};

class Run {
public:
    Run(RunHost& host, const BackupOptions& options, std::stop_token stop)
        : m_host(host), m_options(options), m_stop(std::move(stop)), m_notifier(host, options) {}

    Result<BackupResult> perform() {
        m_run_id = new_uuid_v4();
        m_started = m_host.now_utc();
        // Read apart from the host's clock: what it is compared with are the
        // times the drive stamps on files.
        m_began = std::chrono::system_clock::now();
        if (auto failure = check()) return fail(std::move(*failure));

        log(LogLevel::Info, LOG_TARGET, "Starting backup operation",
            {{"job_id", m_options.job_id},
             {"source", m_options.source_path},
             {"destination", m_options.local_destination.value_or("(cloud only)")},
             {"versioning", bool_text(m_options.versioning)},
             {"compression", bool_text(m_options.compression)},
             {"encryption", bool_text(m_options.encryption)}});
        m_notifier.started();
        if (m_options.encryption && !m_options.encryption_password) {
            log(LogLevel::Warn, LOG_TARGET,
                "Encryption is enabled but not functional; files will be stored UNENCRYPTED",
                {{"job_id", m_options.job_id}});
            m_host.emit("backup-warning",
                        backup_warning_payload(m_options.job_id, ENCRYPTION_WARNING));
        }

        auto matcher = build_exclusion_matcher(m_options.exclusion_patterns);
        if (!matcher) return fail(matcher.error().message);
        log(LogLevel::Debug, LOG_TARGET, "Built exclusion matcher",
            {{"patterns", log_list(m_options.exclusion_patterns)}});
        // Held to the end of the run. Taken before the walk and everything
        // that reads the manifest, so that a run that waited for another one
        // sees the source as it is now and takes that run's copies for done.
        std::optional<DestinationLock> destination_lock;
        if (m_options.local_destination) {
            auto taken = DestinationLock::take(m_host.file_ops(), *m_options.local_destination,
                                               m_options.job_id, m_stop);
            if (!taken) return cancelled();
            destination_lock.emplace(std::move(*taken));
        }
        scan(*matcher);
        log(LogLevel::Debug, LOG_TARGET, "File collection complete",
            {{"total_files", std::to_string(m_files.size())}, {"source", m_options.source_path}});

        if (m_files.empty() && m_unreadable.empty()) {
            m_host.add_record(build_record(m_run_id, m_options, m_started, m_host.now_utc(),
                                           RunOutcome::empty_source()));
            m_host.emit("backup-complete",
                        backup_complete_payload(m_options.job_id, RunOutcome::empty_source()));
            return BackupResult{BackupResult::Kind::Completed, 0, 0, 0, {}};
        }

        if (auto screened = screen(); !screened)
            return fail(screened.error().message);
        else if (!*screened)
            return abort_after_warning();

        if (m_options.local_destination) {
            if (!local_phase()) return cancelled();
        } else {
            book_unreadable_folders();
        }

        const bool cloud = m_options.has_enabled_cloud_destination();
        if (cloud && !m_stop.stop_requested()) cloud_phase();
        if (cloud && m_stop.stop_requested()) {
            log(LogLevel::Info, LOG_TARGET, "Backup cancelled during cloud sync phase",
                {{"job_id", m_options.job_id}});
            return cancelled();
        }
        return finish();
    }

private:
    // Steps before anything is sent to the user; the failure's text.
    std::optional<std::string> check() {
        const bool cloud = m_options.has_enabled_cloud_destination();
        if (!cloud && !m_options.local_destination)
            return std::string(
                "No backup destination configured.\n\nAdd a local destination or cloud "
                "destination.");
        if (!m_options.local_destination && !m_host.cloud_phase().available())
            return std::string(
                "Cloud backup is not available yet.\n\nAdd a local destination to back up this "
                "job.");
        struct stat st {};
        if (::stat(m_options.source_path.c_str(), &st) != 0)
            return "Source folder not found: " + m_options.source_path +
                   "\n\nMake sure the folder exists and is accessible.";
        if (m_options.local_destination)
            return check_destination(*m_options.local_destination, m_options.source_path,
                                     m_host.mount_tables());
        return std::nullopt;
    }

    Result<BackupResult> fail(std::string message) {
        log(LogLevel::Warn, LOG_TARGET, "Backup failed before any files could be copied",
            {{"job_id", m_options.job_id}, {"error", message}});
        m_host.add_record(build_record(m_run_id, m_options, m_started, m_host.now_utc(),
                                       failed_before_copying(message)));
        return make_error(std::move(message));
    }

    void scan(const ExclusionMatcher& matcher) {
        ScanOptions options = m_host.scan_options();
        if (m_options.local_destination)
            options.skip_folder = fs::path(*m_options.local_destination);
        SourceScan scan =
            collect_source_files(std::stop_token(), m_options.source_path, matcher, options);
        m_files = std::move(scan.files);
        m_unreadable = std::move(scan.unreadable_folders);
        // The screen walks the whole source with nothing left out; when this
        // scan left nothing out either, its list is that walk.
        m_scan_is_whole_source = !scan.left_out_any && m_unreadable.empty();
        // A single-file source given as a link: back up the file it names
        // (links below a folder source are never followed).
        struct stat st {};
        if (m_files.size() == 1 && ::lstat(m_options.source_path.c_str(), &st) == 0 &&
            S_ISLNK(st.st_mode)) {
            std::error_code ec;
            fs::path target = fs::canonical(m_options.source_path, ec);
            if (!ec) m_files.set_full_path(0, target.native());
            m_scan_is_whole_source = false;
        }
    }

    void read_source_stats() { m_stats = read_source_stats_of(m_files); }

    // The manifest key of every source file, made once for the screen and the
    // local phase.
    void make_keys() {
        if (m_keys.size() == m_files.size()) return;
        m_keys.clear();
        m_keys.reserve(m_files.size());
        for (const SourceFile file : m_files) m_keys.push_back(manifest_key(file.relative_path));
    }

    // True to go on, false when a flagged manual run was not told to proceed;
    // the poisoned-lock text when the answer registry is unusable.
    Result<bool> screen() {
        const bool manual = m_options.backup_type == "manual";
        if (!m_host.load_config().ransomware_protection) return true;

        // The screen's own walk of the whole source runs beside the metadata
        // reads it needs from the run's list, unless the run's list is it.
        std::future<ScreenWalk> walk;
        if (!m_scan_is_whole_source)
            walk = std::async(std::launch::async,
                              [&] { return walk_for_screen(m_options.source_path); });
        std::uint64_t changed = 0;
        bool has_manifest = false;
        if (m_options.local_destination) {
            // Kept for the local phase, which would read the same again a
            // moment later (unless the run then waits for the user).
            m_manifest = load_manifest(*m_options.local_destination);
            has_manifest = !m_manifest->empty();
            read_source_stats();
            make_keys();
            for (std::size_t i = 0; i < m_files.size(); ++i) {
                const auto meta = m_stats[i].meta();
                const auto entry =
                    has_manifest ? m_manifest->find(m_keys[i]) : std::optional<Manifest::Ref>();
                if (!meta || !entry || entry->size() != meta->size || entry->mtime() != meta->mtime)
                    ++changed;
            }
        }
        ScreenWalk own_walk;
        const bool walked = walk.valid();
        if (walked) own_walk = walk.get();
        const RansomwareScanResult result =
            screen_source(m_options.source_path, walked ? own_walk.files : m_files, changed,
                          m_files.size(), has_manifest);
        if (!result.flagged) return true;

        const std::string reasons = log_list(result.reasons);
        if (!manual) {
            log(LogLevel::Warn, LOG_TARGET,
                "Ransomware scan flagged suspicious activity during unattended backup \xE2\x80\x94 "
                "proceeding",
                {{"job_id", m_options.job_id},
                 {"risk_level", result.risk_level},
                 {"reasons", reasons}});
            m_host.emit("ransomware-warning", ransomware_warning_payload(m_options.job_id, result));
            return true;
        }
        log(LogLevel::Warn, LOG_TARGET, "Ransomware scan flagged suspicious activity",
            {{"job_id", m_options.job_id},
             {"risk_level", result.risk_level},
             {"reasons", reasons}});
        // What was read before the wait may be stale after it.
        m_manifest.reset();
        m_stats.clear();
        auto wait = m_host.listen_for_answer(m_options.job_id);
        m_host.emit("ransomware-warning", ransomware_warning_payload(m_options.job_id, result));
        if (!wait) return std::move(wait).error();
        std::optional<std::string> answer =
            (*wait)->receive(m_stop, m_host.ransomware_answer_timeout());
        if (auto removed = (*wait)->stop_listening(); !removed) return std::move(removed).error();
        if (answer && *answer == "proceed") {
            log(LogLevel::Info, LOG_TARGET, "User chose to proceed despite ransomware warning",
                {{"job_id", m_options.job_id}});
            return true;
        }
        return false;
    }

    Result<BackupResult> abort_after_warning() {
        log(LogLevel::Info, LOG_TARGET, "Backup aborted due to ransomware warning",
            {{"job_id", m_options.job_id}});
        RunOutcome outcome;
        outcome.status = "cancelled";
        return end_cancelled(outcome);
    }

    Result<BackupResult> cancelled() {
        RunOutcome outcome = current_outcome();
        outcome.status = "cancelled";
        return end_cancelled(outcome);
    }

    Result<BackupResult> end_cancelled(const RunOutcome& outcome) {
        m_host.add_record(build_record(m_run_id, m_options, m_started, m_host.now_utc(), outcome));
        m_host.emit("backup-cancelled", m_options.job_id);
        m_notifier.cancelled();
        return BackupResult{BackupResult::Kind::Cancelled, 0, 0, 0, {}};
    }

    RunOutcome current_outcome() const {
        RunOutcome outcome;
        outcome.error_messages = m_error_messages;
        outcome.copied_files = m_copied_files;
        outcome.files_copied = m_counters.files_copied;
        outcome.files_skipped = m_counters.files_skipped;
        outcome.bytes_copied = m_counters.bytes_copied;
        outcome.errors = m_counters.errors;
        outcome.cloud_files_uploaded = m_cloud_files_uploaded;
        return outcome;
    }

    void io_error(std::string message) {
        ++m_counters.errors;
        m_host.emit("backup-error",
                    store::to_json(store::BackupError::io_error(m_options.job_id, message)));
        m_error_messages.push_back(std::move(message));
    }

    // Folders the scan could not list are missing from the backup: each is an
    // error of the run, never a silent gap.
    void book_unreadable_folders() {
        for (const UnreadableFolder& folder : m_unreadable)
            io_error("Failed to read directory " + path_to_text(folder.path) + ": " + folder.error);
    }

    // Entries of the previous manifest below folders this run could not read:
    // their copies are untouched, so their hashes still hold.
    void keep_entries_below_unreadable(ManifestBuilder& manifest) const {
        if (m_unreadable.empty() || manifest.previous().empty()) return;
        const std::string base = m_options.source_path;
        for (const UnreadableFolder& folder : m_unreadable) {
            fs::path rel = fs::path(folder.path).lexically_relative(base);
            manifest.keep_below(rel.empty() || rel == "." ? std::string()
                                                          : manifest_key(rel.native()) + "/");
        }
    }

    // `file` (a full path) names the file in the event; nothing: an empty
    // name. The name is made only for the files that get an event.
    void progress(std::uint64_t i, std::uint64_t total, std::optional<std::string_view> file) {
        if (i % PROGRESS_EVERY != 0 && i != total) return;
        m_host.emit("backup-progress",
                    to_json(ProgressPayload{m_options.job_id, i, total,
                                            file ? progress_file_name(*file) : std::string(),
                                            m_counters.files_copied, m_counters.files_skipped}));
    }

    // False when cancelled before the loop ended (the manifest is then not
    // saved). Files are taken in order: the cancellation test, the target's
    // claim, the manifest test, the parent folder and the change test happen
    // here, one file after another; the copies themselves run on the copy
    // workers, a bounded number of files ahead (a worker tests for the
    // cancellation again before it begins one, and the run then ends after
    // the files begun); and every result is booked, reported and entered
    // into the manifest here, in source order, so counts, events and records
    // are exactly those of copying one file after another.
    bool local_phase() {
        const std::string& root_text = *m_options.local_destination;
        const fs::path root(root_text);
        FileOps& ops = m_host.file_ops();
        m_counters = {};
        m_copied_files.clear();
        m_error_messages.clear();
        book_unreadable_folders();
        ManifestBuilder manifest(m_manifest ? std::move(*m_manifest) : load_manifest(root));
        m_manifest.reset();
        const Manifest& previous = manifest.previous();
        auto tree = FolderTree::open(ops, root);
        if (!tree) {
            // The checks made the root a moment ago: it went away since.
            io_error("Failed to open " + root_text + ": " + tree.error().message);
            return true;
        }
        m_tree.emplace(std::move(*tree));
        m_version_tree.reset();
        m_sweep.emplace(m_began);
        m_own.emplace(ops, m_tree->root_fd());
        CopySettings settings;
        settings.compression = m_options.compression;
        settings.encryption = m_options.encryption;
        settings.password = m_options.encryption_password;
        TargetClaims claims(m_options.compression,
                            m_options.encryption && m_options.encryption_password.has_value(),
                            m_files.size());

        const std::uint64_t total = m_files.size();
        make_keys();
        CopyWorkers workers(copy_thread_count(m_options.compression, total), total, settings,
                            m_options.versioning
                                ? std::optional<std::uint32_t>(m_options.max_versions)
                                : std::nullopt,
                            ops, m_stop);
        std::optional<ParentFolder> last_parent;  // the folder last made sure of
        m_flusher.emplace(ops, m_tree->root_fd());
        std::uint64_t dispatched = 0;
        bool cancelled = false;  // seen before a file was handed over
        bool not_begun = false;  // seen by a worker before it began a file

        std::uint64_t collected = 0;
        // A file whose twin (see TargetClaims) is still in flight waits for
        // its copy: the drive can only be asked about a copy in place.
        const std::function<void(std::uint64_t)> settle = [&](std::uint64_t twin) {
            if (twin >= collected) workers.wait(twin);
        };
        while (collected < total && !not_begun) {
            while (!cancelled && dispatched < total && dispatched - collected < workers.window() &&
                   workers.room_for_copy() && workers.room_for_folder()) {
                if (m_stop.stop_requested()) {
                    cancelled = true;
                    break;
                }
                Slot& slot = workers.slot(dispatched);
                const SourceStat stat = dispatched < m_stats.size()
                                            ? m_stats[dispatched]
                                            : read_source_stat(m_files[dispatched].c_path());
                prepare(slot, dispatched, std::move(m_keys[dispatched]), stat, previous, root,
                        last_parent, claims, settle);
                if (slot.kind == Slot::Kind::Copy ||
                    (slot.kind == Slot::Kind::Current && slot.hash_copy)) {
                    workers.start(dispatched, m_files[dispatched], m_host.now_utc());
                } else {
                    slot.folder.reset();  // only files in flight hold folders open
                }
                ++dispatched;
            }
            if (collected == dispatched) break;  // cancelled, nothing in flight
            // Whatever is finished is booked before the window is refilled,
            // so the workers get the next files in one batch. A file that a
            // worker did not begin because the run was stopped ends the
            // booking: no later file was begun either.
            do {
                Slot& slot = workers.wait(collected);
                if (slot.skipped) {
                    not_begun = true;
                    break;
                }
                ++collected;
                book(slot, m_files[collected - 1], collected, total, manifest);
            } while (collected < dispatched && workers.ready(collected));
        }
        m_flusher.reset();
        if (cancelled || not_begun) return false;

        keep_entries_below_unreadable(manifest);
        // The manifest and the record vouch for the copies: get them onto the
        // drive first, so an acknowledged backup survives a power cut. When
        // the drive reports a failed write, nothing vouches for them: the
        // previous manifest stays, and the next run looks at each copy again.
        if (m_counters.files_copied > 0 && ops.syncfs(m_tree->root_fd()) != 0) {
            const std::string error = errno_text(errno);
            log(LogLevel::Warn, LOG_TARGET, "Failed to sync the backup drive",
                {{"path", root_text}, {"error", error}});
            io_error("Failed to sync the backup drive " + root_text + ": " + error);
            return true;
        }
        // A manifest that would be written with the same entries stays as it
        // is (the order of its entries carries no meaning).
        if (auto next = manifest.finish()) {
            remove_leftover_manifest_saves(m_tree->root_fd(), m_began);
            if (auto saved = save_manifest(root, *next, ops); !saved) {
                const std::string path = path_to_text(root / MANIFEST_FILE_NAME);
                log(LogLevel::Warn, LOG_TARGET, "Failed to save manifest",
                    {{"path", path}, {"error", saved.error().message}});
                io_error("Failed to save manifest " + path + ": " + saved.error().message);
            }
        }
        return true;
    }

    // The part of a file's turn that decides what to do with it.
    void prepare(Slot& slot, std::uint64_t index, std::string key, const SourceStat& source,
                 const Manifest& previous, const fs::path& root,
                 std::optional<ParentFolder>& last_parent, TargetClaims& claims,
                 const std::function<void(std::uint64_t)>& settle) {
        const SourceFile file = m_files[index];
        slot.key = std::move(key);
        slot.meta = source.meta();
        slot.before = previous.empty() ? std::nullopt : previous.find(slot.key);

        // Every file claims its target before anything else, so the same one
        // of two files that share a copy keeps it in every run.
        const TargetClaims::Claim claim = claims.claim(file);
        if (claim.taken || meets_twin(file, claim, claims, settle)) {
            slot.kind = Slot::Kind::Refused;
            slot.error = overwrite_refused_message(root / claims.target(file));
            return;
        }
        // The name alone rules out nearly every file; a compressed or
        // encrypted copy takes another name.
        if (is_temp_file_name(file.name())) {
            if (const std::string target = claims.target(file);
                is_temp_file_name(last_component(target))) {
                slot.kind = Slot::Kind::Refused;
                slot.error = temporary_name_refused_message(root / target);
                return;
            }
        }
        // The backup's own entries all lie in the root and begin with a dot.
        if (file.relative_path.starts_with('.')) {
            const std::string target = claims.target(file);
            if (const OwnEntry own = m_own->lands_on(target); own != OwnEntry::None) {
                slot.kind = Slot::Kind::Refused;
                slot.error = own_entry_refused_message(root / target, own);
                return;
            }
        }
        claims.keep(claim, index);

        // The manifest records the source as it was at its last copy. One
        // that differs from that in either direction is due whatever the
        // copy's own time says: a file put back with an older time (a sync
        // tool that keeps times, an unpacked archive, `cp -p`, an older
        // version restored) is older than its copy, which took the time of
        // copying.
        bool changed_since_copy = false;
        if (slot.meta && slot.before) {
            if (slot.before->size() == slot.meta->size &&
                slot.before->mtime() == slot.meta->mtime) {
                slot.kind = Slot::Kind::Unchanged;
                return;
            }
            changed_since_copy = true;
        }

        slot.destination = root / file.relative_path;
        const std::string_view parent = file.folder();
        if (!last_parent || parent != last_parent->relative) {
            auto reached = m_tree->reach(fs::path(parent), MissingFolders::Create);
            if (!reached) {
                last_parent.reset();
                // A link on the way is refused for the file: what lies behind
                // it is not the destination's to write.
                slot.kind = reached.error().error_number == ELOOP ? Slot::Kind::Refused
                                                                  : Slot::Kind::FolderFailed;
                slot.folder_text = path_to_text(root / fs::path(parent));
                slot.error = reached.error().message;
                return;
            }
            last_parent = ParentFolder{std::string(parent), std::move(*reached)};
            m_sweep->visit(last_parent->relative, last_parent->reached);
        }
        slot.folder = last_parent->reached.folder;

        // A folder this run has just made holds no copy from before: the
        // copy is due without a look at the drive.
        if (last_parent->reached.made == 0) {
            const std::string name(file.name());
            struct stat dst {};
            if (::fstatat(slot.folder->get(), name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0) {
                const bool due = copy_due(file.full_path, source, dst);
                if (!changed_since_copy && !due) {
                    // Current, but the manifest does not say so (a run that
                    // ended before its manifest, or a lost one): its hash is
                    // taken again, never carried over from another content.
                    slot.kind = Slot::Kind::Current;
                    slot.hash_copy = slot.meta && manifest_may_hash(true, file.relative_path);
                    return;
                }
                slot.replaces = true;
                // Of the source's size and made after its last change, yet
                // the manifest records another content: a run that replaced
                // the copy and ended before its manifest, or a source put
                // back with an older time. Only the bytes can tell; a source
                // changed after its copy was made (the everyday case) is
                // never compared.
                slot.compare = !due && claims.plain(file);
                if (m_options.versioning && S_ISREG(dst.st_mode))
                    slot.version_folder = versions_of(parent);
            }
        }
        slot.kind = Slot::Kind::Copy;
    }

    // Whether the drive takes the target of `file` for that of an earlier
    // twin, asked once the twin's copy is in place (`settle` waits for it).
    bool meets_twin(const SourceFile& file, const TargetClaims::Claim& claim,
                    const TargetClaims& claims, const std::function<void(std::uint64_t)>& settle) {
        if (claim.twins.empty()) return false;
        const std::string target = claims.target(file);
        for (const std::uint64_t twin : claim.twins) {
            settle(twin);
            if (names_meet(m_host.file_ops(), m_tree->root_fd(), claims.target(m_files[twin]),
                           target))
                return true;
        }
        return false;
    }

    // The open version folder of the copies in `parent`, or none when it
    // cannot be made (the copy is then made without a version).
    SharedFolder versions_of(std::string_view parent) {
        if (!m_version_tree) {
            auto tree = FolderTree::open(m_host.file_ops(), m_tree->root());
            if (!tree) return nullptr;
            m_version_tree.emplace(std::move(*tree));
        }
        std::string relative(VERSIONS_FOLDER_NAME);
        if (!parent.empty()) relative.append("/").append(parent);
        auto reached = m_version_tree->reach(fs::path(relative), MissingFolders::Create);
        if (!reached) return nullptr;
        // Keeping a version stages it in a temporary there too, which a run
        // killed meanwhile leaves where the drive has no unnamed files.
        m_sweep->visit(relative, *reached);
        return std::move(reached->folder);
    }

    // The part of a file's turn that counts, reports and records it, in order.
    void book(Slot& slot, SourceFile file, std::uint64_t i, std::uint64_t total,
              ManifestBuilder& manifest) {
        if (slot.matched) {
            // The copy held the source's bytes already: a current copy, its
            // entry made from the source as it was compared.
            slot.kind = Slot::Kind::Current;
            slot.meta = slot.after;
            if (!manifest_may_hash(true, file.relative_path)) slot.hash.reset();
        }
        switch (slot.kind) {
            case Slot::Kind::Unchanged:
                manifest.keep(*slot.before);
                ++m_counters.files_skipped;
                progress(i, total, std::nullopt);
                return;
            case Slot::Kind::FolderFailed:
                log(LogLevel::Warn, LOG_TARGET, "Failed to create directory",
                    {{"path", slot.folder_text}, {"error", slot.error}});
                io_error("Failed to create directory " + slot.folder_text + ": " + slot.error);
                return;
            case Slot::Kind::Current:
                ++m_counters.files_skipped;
                if (slot.meta) {
                    manifest.put(
                        std::move(slot.key),
                        ManifestEntry{slot.meta->size, slot.meta->mtime, std::move(slot.hash)});
                } else if (slot.before) {
                    // No metadata to vouch for its hash (a file dated before
                    // 1970): the entry stays, without it.
                    manifest.put(
                        std::move(slot.key),
                        ManifestEntry{slot.before->size(), slot.before->mtime(), std::nullopt});
                }
                progress(i, total, file.full_path);
                return;
            case Slot::Kind::Refused:
                slot.result.emplace(make_error(slot.error, ErrorKind::InvalidInput));
                break;
            case Slot::Kind::Copy:
                break;
        }
        const Result<CopiedFile>& result = *slot.result;
        switch (account_for_copy(m_counters, result)) {
            case CopyBooking::Copied: {
                if (m_copied_files.size() < MAX_COPIED_FILES) m_copied_files.push_back(slot.key);
                if (m_flusher) m_flusher->copied(result->bytes);
                const ManifestEntry now = slot.after.value_or(ManifestEntry{});
                ManifestEntry entry{now.size, now.mtime, std::nullopt};
                if (result->blake3 && manifest_may_hash(true, file.relative_path))
                    entry.blake3 = result->blake3;
                manifest.put(std::move(slot.key), std::move(entry));
                break;
            }
            case CopyBooking::SkippedLocked:
                log(LogLevel::Debug, LOG_TARGET, "Skipped locked file (access denied)",
                    {{"source", to_utf8_lossy(file.full_path)}});
                break;
            case CopyBooking::SkippedVanished:
                log(LogLevel::Debug, LOG_TARGET, "Skipped file that vanished mid-backup",
                    {{"source", to_utf8_lossy(file.full_path)}});
                break;
            case CopyBooking::Failed: {
                const std::string source = to_utf8_lossy(file.full_path);
                const std::string& error = result.error().message;
                m_error_messages.push_back("Failed to copy " + source + ": " + error);
                log(LogLevel::Warn, LOG_TARGET, "Failed to copy file",
                    {{"source", source}, {"error", error}});
                m_host.emit("backup-error", store::to_json(store::BackupError::file_copy_error(
                                                m_options.job_id, source, error)));
                break;
            }
        }
        progress(i, total, file.full_path);
    }

    void cloud_phase() {
        CloudProgressEvents progress(m_host, m_options.job_id);
        CloudRunState state{m_error_messages, m_copied_files, m_counters.errors,
                            m_cloud_files_uploaded};
        std::vector<cloud::CloudDestination> enabled;
        for (const auto& destination : m_options.cloud_destinations)
            if (destination.enabled) enabled.push_back(destination);
        m_host.cloud_phase().run(m_options.job_id, enabled, m_files, m_stop, progress, state);
    }

    Result<BackupResult> finish() {
        RunOutcome outcome = current_outcome();
        outcome.status =
            run_status(outcome.errors, outcome.files_copied, outcome.cloud_files_uploaded);
        const SystemTime completed = m_host.now_utc();
        const std::uint64_t duration = whole_seconds_between(m_started, completed);
        m_host.add_record(build_record(m_run_id, m_options, m_started, completed, outcome));
        m_host.emit("backup-complete", backup_complete_payload(m_options.job_id, outcome));
        if (outcome.errors > 0) {
            m_notifier.failed(outcome.errors);
        } else {
            m_notifier.complete(outcome.files_copied, outcome.files_skipped, duration);
        }

        const std::uint64_t copied = outcome.files_copied;
        const std::uint64_t skipped = outcome.files_skipped;
        const std::uint64_t errors = outcome.errors;
        if (errors > 0 && copied > 0) {
            log(LogLevel::Warn, LOG_TARGET, "Backup completed with errors",
                {{"job_id", m_options.job_id},
                 {"copied", std::to_string(copied)},
                 {"errors", std::to_string(errors)}});
            return BackupResult{
                BackupResult::Kind::CompletedWithErrors, copied, skipped, errors, {}};
        }
        if (errors > 0) {
            log(LogLevel::Error, LOG_TARGET, "Backup failed - no files were copied",
                {{"job_id", m_options.job_id}, {"errors", std::to_string(errors)}});
            return BackupResult{BackupResult::Kind::NothingCopied, 0, skipped, errors,
                                std::to_string(errors) + " errors, no files backed up"};
        }
        log(LogLevel::Info, LOG_TARGET, "Backup operation completed successfully",
            {{"job_id", m_options.job_id},
             {"copied", std::to_string(copied)},
             {"skipped", std::to_string(skipped)},
             {"total", std::to_string(m_files.size())}});
        return BackupResult{BackupResult::Kind::Completed, copied, skipped, 0, {}};
    }

    RunHost& m_host;
    const BackupOptions& m_options;
    std::stop_token m_stop;
    Notifier m_notifier;

    std::string m_run_id;
    SystemTime m_started;
    WallTime m_began;  // m_started by the wall clock
    SourceList m_files;
    std::vector<UnreadableFolder> m_unreadable;
    // Read by the screen and reused by the local phase when no wait came
    // between them.
    std::optional<Manifest> m_manifest;
    std::vector<SourceStat> m_stats;
    std::vector<std::string> m_keys;  // manifest keys, by source list index
    // The destination's folders, for copies and for kept versions (two
    // trees, so that each keeps its own last path open). Local phase only.
    std::optional<FolderTree> m_tree;
    std::optional<FolderTree> m_version_tree;
    std::optional<DriveFlusher> m_flusher;  // while the local phase copies
    std::optional<StraySweep> m_sweep;      // of the destination's folders, version folders too
    std::optional<OwnEntries> m_own;        // of the destination's root
    bool m_scan_is_whole_source = false;
    CopyCounters m_counters;
    std::uint64_t m_cloud_files_uploaded = 0;
    std::vector<std::string> m_error_messages;
    std::vector<std::string> m_copied_files;
};

}  // namespace

void RunHost::add_record(const store::BackupRecord& record) {
    record_run(record);
}

CloudPhase& RunHost::cloud_phase() {
    static UnavailableCloudPhase unavailable;
    return unavailable;
}

void UnavailableCloudPhase::run(const std::string&,
                                const std::vector<cloud::CloudDestination>& destinations,
                                const SourceList&, std::stop_token, CloudProgress&,
                                CloudRunState& state) {
    for (const auto& destination : destinations) {
        log(LogLevel::Warn, LOG_TARGET, "Cloud backend not available",
            {{"cloud", std::string(cloud::provider_text(destination.provider))},
             {"error", "Cloud upload is not available yet."}});
        ++state.errors;
        state.error_messages.push_back("Cloud backend for " + destination.name +
                                       ": Cloud upload is not available yet.");
    }
}

std::string cloud_progress_name(std::string_view name) {
    return "\xE2\x98\x81 " + std::string(name);
}

Result<BackupResult> perform_backup(RunHost& host, const BackupOptions& options,
                                    std::stop_token stop) {
    return Run(host, options, std::move(stop)).perform();
}

}  // namespace fv::engine
