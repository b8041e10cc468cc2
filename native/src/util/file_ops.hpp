// The file layer every subsystem writes and reads through: the narrow
// file-operations seam tests replace to inject I/O faults, the one retry loop
// for interrupted system calls, whole reads with a size limit, complete
// writes, and the temporary file a copy or a durable write is staged in
// before it takes its target's name.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace fv {

// Each member behaves like the system call of the same name: -1 and errno on
// failure. Calls come from the thread doing the work; implementations keep no
// state that another thread touches.
class FileOps {
public:
    virtual ~FileOps() = default;
    virtual int open(const char* path, int flags, mode_t mode);  // adds O_CLOEXEC
    virtual ssize_t read(int fd, void* buffer, std::size_t count);
    virtual ssize_t write(int fd, const void* buffer, std::size_t count);
    virtual ssize_t copy_file_range(int in_fd, int out_fd, std::size_t count);
    virtual int rename(const char* from, const char* to);
    virtual int fsync(int fd);
};

// The real system calls.
FileOps& system_file_ops();

// Calls `call` again while it fails with EINTR; its last result otherwise
// (errno still set on failure).
template <typename Call>
auto retry_on_eintr(Call&& call) {
    for (;;) {
        auto result = call();
        if (!(result == -1 && errno == EINTR)) return result;
    }
}

// Reads at most buffer.size() bytes (0 at end of file).
Result<std::size_t> read_some(FileOps& ops, int fd, std::span<std::byte> buffer);
// Fills the buffer unless the file ends first; returns the bytes read.
Result<std::size_t> read_full(FileOps& ops, int fd, std::span<std::byte> buffer);
// Reads to the end of the file. More than `limit` bytes is an error ("File is
// larger than N bytes", kind InvalidInput, errno EFBIG) before the excess is
// kept in memory. `size_hint` (the file's size when known) saves regrowing.
Result<std::string> read_all(FileOps& ops, int fd, std::uint64_t limit,
                             std::uint64_t size_hint = 0);
// Writes every byte, retrying short writes; a write that makes no progress
// is EIO.
Result<void> write_all(FileOps& ops, int fd, std::span<const std::byte> data);
Result<void> write_all(FileOps& ops, int fd, std::string_view data);

// An open regular file and its status.
struct RegularFile {
    UniqueFd fd;
    struct stat info {};
};

// Opens `path` for reading only if it is a regular file, without ever
// blocking on a FIFO or a device put in its place; symbolic links are
// followed. A missing file is kind NotFound.
Result<RegularFile> open_regular_file(FileOps& ops, const std::filesystem::path& path);

// A whole regular file, at most `limit` bytes.
Result<std::string> read_file(FileOps& ops, const std::filesystem::path& path, std::uint64_t limit);

// Flushes a folder's entries (after a rename into it). Failures are ignored:
// some file systems cannot sync a folder.
void sync_folder(const std::filesystem::path& folder);

// Whether a commit flushes the file and its folder to the disk first.
enum class Durability { Lazy, Durable };

// A new file that takes its target's name only by commit(); destroyed
// uncommitted it is gone, and the target is untouched.
class TempFile {
public:
    // In `folder`, unnamed where the file system allows (O_TMPFILE), else as
    // ".fv-<12 hex digits>.tmp"; short names keep a 255-byte target name from
    // making the temporary name too long.
    static Result<TempFile> create(FileOps& ops, const std::filesystem::path& folder,
                                   mode_t mode = 0666);
    // Beside `target` as ".<target name>.XXXXXX" (six letters or digits), the
    // form a start-up clean-up can recognise when a killed process left one.
    static Result<TempFile> create_beside(FileOps& ops, const std::filesystem::path& target,
                                          mode_t mode = 0600);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    ~TempFile();

    int fd() const { return m_fd.get(); }
    // Closes the file and renames it over `target`. Durable: the file is
    // flushed before and its folder after the rename.
    Result<void> commit(const std::filesystem::path& target,
                        Durability durability = Durability::Lazy);
    // Gives the file the name `target` only if nothing is there yet (a
    // symbolic link, even a dangling one, counts): false when the name is
    // taken, and the file then stays uncommitted for another name.
    Result<bool> commit_new(const std::filesystem::path& target);

private:
    enum class Kind { Unnamed, Named };
    TempFile(FileOps& ops, UniqueFd fd, std::filesystem::path path, Kind kind)
        : m_ops(&ops), m_fd(std::move(fd)), m_path(std::move(path)), m_kind(kind) {}

    FileOps* m_ops;
    UniqueFd m_fd;
    std::filesystem::path m_path;  // the folder while unnamed, else the file
    Kind m_kind;
    bool m_committed = false;
};

// Replaces `path` atomically and durably: a temporary file beside it
// (create_beside), all bytes written and flushed, renamed over the path, then
// the folder flushed. A new file is created with `new_file_mode`; when `path` is a regular
// file its mode (and, where allowed, owner) carries over. A symbolic link at
// `path` is replaced by the file, never written through, and lends it
// nothing. On any failure up to and including the rename the temporary file
// is removed and the old file is untouched. The error text is the system's.
Result<void> write_durable(const std::filesystem::path& path, std::string_view bytes,
                           FileOps& ops = system_file_ops(), mode_t new_file_mode = 0600);

// The temporary files that create_beside() made for `target` and a killed
// process left behind; removes them. Anything else in the folder, and
// anything that is not a regular file, stays. Failures are ignored.
void remove_stale_temp_files(const std::filesystem::path& target);

}  // namespace fv
