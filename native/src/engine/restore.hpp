// Restore: copies the files of a job's backup folder back into its source or
// another folder, decoding compressed and encrypted copies, under one of
// three conflict rules, reporting each file as an event.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"
#include "util/event_sink.hpp"
#include "util/file_ops.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace fv::engine {

// How a file that already exists at its target is treated.
enum class ConflictResolution {
    SkipNewer,     // restore only over an older target
    OverwriteAll,  // restore over every target
    KeepBoth,      // keep the target; restore beside it under a time-stamped name
};

// "overwrite_all" and "keep_both" exactly; any other text, or none, is SkipNewer.
ConflictResolution parse_conflict_resolution(const std::optional<std::string>& text);
// The name log lines use: "SkipNewer", "OverwriteAll", "KeepBoth".
std::string_view conflict_resolution_name(ConflictResolution resolution);

struct RestoreOptions {
    std::string job_id;
    std::string job_name;
    std::filesystem::path source;      // the backup folder
    std::filesystem::path restore_to;  // must be absolute
    std::vector<std::string> exclusion_patterns;
    std::optional<SecretText> encryption_password;
    ConflictResolution resolution = ConflictResolution::SkipNewer;
    // Threads that restore files side by side; 0: chosen by the engine. The
    // events, counts and messages are the same whatever the number.
    unsigned threads = 0;
};

// How a restore that got past its set-up ended.
struct RestoreOutcome {
    enum class Status { Completed, Cancelled };
    Status status = Status::Completed;
    std::uint64_t files_restored = 0;
    std::uint64_t files_skipped = 0;
    std::uint64_t errors = 0;
};

// Restores every file of `options.source` (not the backup's own entries, see
// own_entries.hpp, nor the source's canary at its top, nor what the job's
// patterns exclude, judged on the path below the backup folder; the same
// names deeper down are the user's files) into `options.restore_to`, emitting
// "restore-progress" per file and then "restore-complete", or
// "restore-cancelled" once `stop` is seen. A file that fails is counted and
// the run goes on; only the set-up (backup folder missing, restore folder
// not creatable, an invalid pattern) fails the call, with no event.
//
// A copy named x.zst, x.enc or x.zst.enc is restored to x only when its
// first bytes say it is compressed or encrypted (restore_selection.hpp);
// any other file of the backup is a plain copy of a file of its own name,
// restored under that name as it is. Of the copies that restore to one
// name, only the one written last is restored; the others count as skipped.
//
// Files are restored a few at a time, ahead of the one reported; a stop is
// seen before each file's turn, so files handed ahead may be restored
// without being reported. Every file is written to a temporary file in its
// target's folder and
// renamed into place only when complete and authenticated; an existing file
// is replaced, never written through (a symbolic link in its place is
// replaced itself), and never when it is a file of the backup. Folders below
// the target are reached from it without following links: a linked folder
// on the way fails that file ("<folder> is a symbolic link"), so nothing
// outside the target is created, replaced or read. A folder that was there
// before is first cleared of the temporary files a killed restore left. Blocking;
// runs on the caller's thread. `clock` gives the local time for the names of
// kept duplicates.
Result<RestoreOutcome> perform_restore(std::stop_token stop, const RestoreOptions& options,
                                       EventSink& events, const Clock& clock,
                                       FileOps& ops = system_file_ops());

// Whether the backup copy at `backup` is to be written for `target`: always
// when the target does not exist (a symbolic link there counts as existing);
// under SkipNewer only when the copy's modification time is strictly later
// than the target's, compared to the nanosecond.
bool should_restore(const std::filesystem::path& backup, const std::filesystem::path& target,
                    ConflictResolution resolution);

// The source file's name for a copy's path: a final ".enc" and then a final
// ".zst" removed (exact, case-sensitive extensions; a name whose only dot is
// its first character has none): dir/a.txt.zst.enc -> dir/a.txt,
// .bashrc.zst -> .bashrc, a.zst.txt unchanged.
std::filesystem::path get_original_filename(const std::filesystem::path& path);

// The name of a kept duplicate of `target`: stem, "_", the local time
// "%Y%m%d_%H%M%S", then the extension (report.pdf ->
// report_20240131_142501.pdf, .bashrc -> .bashrc_20240131_142501). With
// `attempt` above 0, "_{attempt}" follows the time, for when that name is
// taken too.
std::filesystem::path keep_both_path(const std::filesystem::path& target, const std::tm& local_time,
                                     unsigned attempt = 0);

// How the restored file takes its name.
enum class Placement {
    Replace,  // replaces whatever is at the destination
    NewOnly,  // only where nothing exists yet; otherwise fails with EEXIST
};

// Writes the contents of the copy at `backup` to `destination`, decrypting
// (".enc", which needs `password`) and then decoding (".zst") as its name and
// its first bytes say (judge_copy, on the file as it is read; a plain copy is
// copied as it is), streaming into a temporary file beside the destination
// that takes its name only when complete. The file gets the copy's
// permission bits.
// Failure texts are those of the restore's file errors ("Encryption password
// required for restore", "Decompression failed: {}", ...), without the
// "Failed to restore {}: " that the caller adds.
Result<void> restore_file_with_pipeline(std::stop_token stop, const std::filesystem::path& backup,
                                        const std::filesystem::path& destination,
                                        const std::optional<SecretText>& password,
                                        Placement placement = Placement::Replace,
                                        FileOps& ops = system_file_ops());

}  // namespace fv::engine
