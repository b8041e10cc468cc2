// Restore selection: what each file of the backup folder holds, the name it
// restores to, and which of them a restore brings back when several copies
// restore to one name.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string_view>
#include <vector>

namespace fv::engine {

// What a copy holds and so how it is restored.
struct CopyKind {
    bool encrypted = false;   // our encrypted format: decrypted first
    bool compressed = false;  // zstd: decoded (after the decryption, if any)

    bool processed() const { return encrypted || compressed; }
};

// A file of the backup folder that a restore writes back.
struct BackupFile {
    std::filesystem::path full_path;      // where it lies
    std::filesystem::path relative_path;  // its place below the backup folder
    // Another copy that restores to the same name was written later: this
    // one is stale, and the restore skips it.
    bool superseded = false;
    // Judged once, before the selection, and used as judged when the file is
    // written, so the two never disagree however the file changes meanwhile.
    CopyKind kind{};
};

// What a copy's name claims: a final ".enc" says encrypted and, before it or
// alone, a final ".zst" says compressed (the suffixes get_original_filename
// strips). A claim holds only when the file's first bytes agree.
CopyKind claimed_copy_kind(const std::filesystem::path& path);

// The kind of the copy named `name` that is open at `fd`, judged from the
// first bytes (read at offset 0; the file offset does not move) of names
// that claim one; anything else is a plain copy of a file of that name.
// Encrypted: our format's magic. Compressed, without ".enc": a zstd frame's
// magic; a skippable frame does not count, since a backup run writes one
// plain frame and a file that starts otherwise is another program's, kept
// byte for byte. An encrypted copy's ".zst" is taken from its name: only the
// plaintext could say more. Names that claim nothing are not read.
CopyKind judge_copy(std::string_view name, int fd);
// The same for the file at `path`, opened without following a link: plain
// when it cannot be opened or read (its restore then reports why).
CopyKind judge_copy(const std::filesystem::path& path);

// Judges every file with judge_copy: one open and read for each name that
// claims a kind, nothing for the others. Stops early on `stop`, leaving the
// files not yet judged plain.
void judge_copies(std::stop_token stop, std::vector<BackupFile>& files);

// The path below the restore folder that a judged copy restores to: its own
// for a plain copy, the claimed suffixes stripped otherwise.
std::filesystem::path restored_relative_path(const BackupFile& file);

// Marks every copy that a newer copy of the same restored name supersedes,
// whichever order the folder listed them in. Runs with other settings leave
// such copies: a plain copy stays beside the compressed one written after
// compression was switched on, and the other way round. Newer means a later
// modification time, to the nanosecond (a copy carries the time it was
// written). One pass over the list; only copies that share a name are looked
// at on disk, and the manifest of `backup_folder` is read, once, only when a
// plain and a processed copy were written at the same time.
void mark_superseded_copies(std::vector<BackupFile>& files,
                            const std::filesystem::path& backup_folder);

}  // namespace fv::engine
