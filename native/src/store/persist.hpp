// The one way config.json and history.json are read (with a `.bak` copy and a
// preserved `.corrupt-` copy of a damaged file) and written (atomically and
// durably).
#pragma once

#include "util/file_ops.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace fv::store {

enum class RecoveryKind { Loaded, Missing, Recovered, Corrupt };

// What read_recover found. `value` is set for Loaded (the file) and Recovered
// (its `.bak` copy) only.
template <typename T>
struct RecoveryOutcome {
    RecoveryKind kind = RecoveryKind::Missing;
    std::optional<T> value;
};

template <typename T>
using TextParser = std::function<Result<T>(std::string_view text)>;

// The path in the same folder whose file name is the path's file name followed
// by `suffix` ("config.json" + ".bak").
std::filesystem::path sibling(const std::filesystem::path& path, std::string_view suffix);

// An advisory lock (flock) on a lock file, shared with every other FerroVane
// process, so two of them never interleave a load-change-save of one stored
// file. Held until destruction; acquire() blocks until it is granted.
// Without a usable lock file (no folder that can hold it) nothing is held:
// the caller's in-process lock still orders its own process.
class FileLock {
public:
    static FileLock acquire(const std::filesystem::path& lock_file);
    FileLock() = default;
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    bool held() const { return m_fd.valid(); }

private:
    explicit FileLock(UniqueFd fd) : m_fd(std::move(fd)) {}
    UniqueFd m_fd;  // closing it releases the lock
};

// config.json, history.json and their `.bak` copies are replaced through the
// file layer's one durable writer.
using fv::write_durable;

// Copies a damaged file to "<name>.corrupt-<UTC %Y%m%dT%H%M%SZ>" at most once
// per path per process run (the path is marked before the copy, so a failed
// copy is not retried). Failures are ignored.
void preserve_corrupt_once(const std::filesystem::path& path);

// Brings "<name>.bak" to exactly `text`; failures are ignored. A `.bak` that
// already holds the text is left alone, which spares a durable rewrite of a
// large history on every read.
void refresh_backup(const std::filesystem::path& path, std::string_view text);

// How reading a file as UTF-8 text went.
enum class TextReadStatus { Ok, Missing, Failed };
struct TextRead {
    TextReadStatus status = TextReadStatus::Failed;
    std::string text;
};

// Reads a regular file whole and checks it is UTF-8. Anything else in place of
// the file (a folder, a FIFO, a device) is Failed, without blocking.
TextRead read_text_file(const std::filesystem::path& path);

// Preserves the damaged file, then tries its `.bak` copy with the same parser.
template <typename T>
RecoveryOutcome<T> recover(const std::filesystem::path& path, const TextParser<T>& parser) {
    preserve_corrupt_once(path);
    TextRead backup = read_text_file(sibling(path, ".bak"));
    if (backup.status != TextReadStatus::Ok) return {RecoveryKind::Corrupt, std::nullopt};
    Result<T> parsed = parser(backup.text);
    if (!parsed) return {RecoveryKind::Corrupt, std::nullopt};
    return {RecoveryKind::Recovered, std::move(parsed).value()};
}

// Reads and parses a stored file. A missing file is Missing (its `.bak` is not
// consulted); a good read refreshes the `.bak` with the exact text read (a
// failure to do so is ignored); anything else goes through recover().
template <typename T>
RecoveryOutcome<T> read_recover(const std::filesystem::path& path, const TextParser<T>& parser) {
    TextRead file = read_text_file(path);
    if (file.status == TextReadStatus::Missing) return {RecoveryKind::Missing, std::nullopt};
    if (file.status == TextReadStatus::Failed) return recover(path, parser);
    Result<T> parsed = parser(file.text);
    if (!parsed) return recover(path, parser);
    refresh_backup(path, file.text);
    return {RecoveryKind::Loaded, std::move(parsed).value()};
}

}  // namespace fv::store
