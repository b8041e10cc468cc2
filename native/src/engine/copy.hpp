// Per-file steps of a backup run: change detection and writing one copy
// (plain, zstd-compressed or encrypted) into the destination tree.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>

#include "engine/file_ops.hpp"
#include "engine/manifest_entry.hpp"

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

enum class CopyFailureCause {
    Failed,          // counts as an error of the run
    SourceLocked,    // opening or reading the source was refused (EACCES, EPERM, EBUSY)
    SourceVanished,  // the source is gone
};

struct CopyFailure {
    std::string message;
    CopyFailureCause cause = CopyFailureCause::Failed;
};

// The outcome of copy_one_file, shaped like Result: a copy or a failure.
class CopyResult {
public:
    CopyResult(CopiedFile copied) : m_value(std::move(copied)) {}
    CopyResult(CopyFailure failure) : m_value(std::move(failure)) {}

    bool has_value() const { return m_value.index() == 0; }
    explicit operator bool() const { return has_value(); }
    const CopiedFile& value() const { return std::get<0>(m_value); }
    const CopiedFile* operator->() const { return &value(); }
    const CopyFailure& error() const { return std::get<1>(m_value); }

private:
    std::variant<CopiedFile, CopyFailure> m_value;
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
CopyResult copy_one_file(const std::filesystem::path& source,
                         const std::filesystem::path& destination, const CopySettings& settings,
                         CopyRegistry& registry, FileOps& ops = system_file_ops());

}  // namespace fv::engine
