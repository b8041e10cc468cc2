// Per-file steps of a backup run: change detection and writing one copy
// (plain, zstd-compressed or encrypted) into the destination tree.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>

#include "engine/manifest_entry.hpp"
#include "util/file_ops.hpp"
#include "util/result.hpp"

namespace fv::engine {

// Size and modification time of `path` (symbolic links followed), without a
// hash; nothing when the file cannot be examined or is dated before 1970.
std::optional<ManifestEntry> get_file_meta(const std::filesystem::path& path);

// Whether `source` must be copied over `destination`, judged from metadata
// alone: a missing or unreadable destination, another size, or a source
// modified later than the destination (to the nanosecond) asks for a copy.
// A plain copy takes the time of copying as its modification time, so an
// unchanged source compared with its own copy gives false.
bool needs_copy(const std::filesystem::path& source, const std::filesystem::path& destination);

// Whether a file's extension (after the last ".", not counting a leading
// one; compared lower-cased) names an already-compressed format that is
// never compressed again.
bool is_already_compressed(const std::filesystem::path& path);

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
};

// The files written by one run, by (device, inode). Two source files can
// land on one destination file: "a.txt" compressed and a source file
// "a.txt.zst", or "Report.txt" and "report.txt" on a drive that folds case.
// The second copy is then refused instead of silently replacing the first.
// One registry per run, used from the run's thread only.
class CopyRegistry {
public:
    bool contains(dev_t device, ino_t inode) const;
    void add(dev_t device, ino_t inode);

private:
    struct Hash {
        std::size_t operator()(const std::pair<dev_t, ino_t>& key) const {
            return std::hash<std::uint64_t>()(key.second * 0x9E3779B97F4A7C15ULL ^ key.first);
        }
    };
    std::unordered_set<std::pair<dev_t, ino_t>, Hash> m_written;
};

// Writes one copy of `source` for `destination` (the source's mirror path in
// the destination tree; its parent folder must exist): plain, compressed
// (".zst" appended, unless the extension is already compressed) and/or
// encrypted (".enc" appended). Every copy is staged in a temporary file in
// the destination folder and renamed over its target only when complete, so
// a failure leaves the previous copy intact. Symbolic links are not followed.
//
// How a failure is booked follows its kind: Locked when opening or reading
// the source was refused (EACCES, EPERM, EBUSY), NotFound when the source is
// gone, Cancelled when `stop` was requested (seen between pieces of work);
// anything else, the destination side included, is an error of the run.
Result<CopiedFile> copy_one_file(std::stop_token stop, const std::filesystem::path& source,
                                 const std::filesystem::path& destination,
                                 const CopySettings& settings, CopyRegistry& registry,
                                 FileOps& ops = system_file_ops());

}  // namespace fv::engine
