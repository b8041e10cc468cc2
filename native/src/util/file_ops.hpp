// The file layer every subsystem writes and reads through: the narrow
// file-operations seam tests replace to inject I/O faults, the one retry loop
// for interrupted system calls, whole reads with a size limit, complete
// writes, and the temporary file a copy or a durable write is staged in
// before it takes its target's name.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
    virtual int open(const char* path, int flags, mode_t mode);                // adds O_CLOEXEC
    virtual int openat(int folder, const char* path, int flags, mode_t mode);  // adds O_CLOEXEC
    virtual ssize_t read(int fd, void* buffer, std::size_t count);
    virtual ssize_t write(int fd, const void* buffer, std::size_t count);
    virtual ssize_t copy_file_range(int in_fd, int out_fd, std::size_t count);
    virtual int rename(const char* from, const char* to);
    virtual int renameat(int from_folder, const char* from, int to_folder, const char* to);
    // Swaps the two names at once (renameat2 with RENAME_EXCHANGE); both must
    // exist. EINVAL where the file system cannot.
    virtual int exchange(int from_folder, const char* from, int to_folder, const char* to);
    virtual int fsync(int fd);
    // Flushes the whole file system that holds `fd`; reports a write-back
    // error that happened since `fd` was opened.
    virtual int syncfs(int fd);
    // An advisory lock on the open file description behind `fd` (flock(2)).
    virtual int flock(int fd, int operation);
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
// Copies what is left of `in_fd` into `out_fd`: in the kernel where the pair
// allows it, else through a buffer.
Result<void> copy_contents(FileOps& ops, int in_fd, int out_fd);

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

// A listing of the open folder `folder` through a descriptor of its own, so
// `folder` itself stays open and unmoved; null (errno set) when it cannot be
// listed.
using FolderListing = std::unique_ptr<DIR, int (*)(DIR*)>;
FolderListing list_folder(int folder);

// Whether `name` is one of the temporary names TempFile::create gives
// (".fv-<12 hex digits>.tmp"): what a killed process leaves where the file
// system has no unnamed files. Never a user's file or a backup copy.
bool is_temp_file_name(std::string_view name);
// A fresh name of that form, for a short-lived file of our own (a probe).
std::string temp_file_name();

// A new file that takes its target's name only by commit(); destroyed
// uncommitted it is gone, and the target is untouched.
class TempFile {
public:
    // In `folder`, unnamed where the file system allows (O_TMPFILE), else as
    // ".fv-<12 hex digits>.tmp"; short names keep a 255-byte target name from
    // making the temporary name too long.
    static Result<TempFile> create(FileOps& ops, const std::filesystem::path& folder,
                                   mode_t mode = 0666);
    // The same in the open folder `folder`, which must stay open until the
    // file is committed or destroyed.
    static Result<TempFile> create_in(FileOps& ops, int folder, mode_t mode = 0666);
    // Beside `target` as ".<target name>.XXXXXX" (six letters or digits), the
    // form a start-up clean-up can recognise when a killed process left one.
    static Result<TempFile> create_beside(FileOps& ops, const std::filesystem::path& target,
                                          mode_t mode = 0600);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    ~TempFile();

    int fd() const { return m_fd.get(); }
    // Whether the file has no name yet (O_TMPFILE): commit_new_at() then
    // takes a free name atomically on every drive.
    bool unnamed() const { return m_kind == Kind::Unnamed; }
    // Closes the file and renames it over `target`. Durable: the file is
    // flushed before and its folder after the rename.
    Result<void> commit(const std::filesystem::path& target,
                        Durability durability = Durability::Lazy);
    // Gives the file the name `target` only if nothing is there yet (a
    // symbolic link, even a dangling one, counts): false when the name is
    // taken, and the file then stays uncommitted for another name.
    Result<bool> commit_new(const std::filesystem::path& target);
    // The same two for the name `name` in the open folder `folder` (the one
    // the file was created in: a name never moves to another folder).
    Result<void> commit_at(int folder, const char* name, Durability durability = Durability::Lazy);
    // commit_at() for a name the caller knows to be taken, here by an entry
    // of status `taken_by`: an unnamed file goes straight to the temporary
    // name it is renamed from. Where the drive can swap two names and the
    // entry is not a folder, the file takes the name by a swap, and the entry
    // it displaced keeps the temporary name until this object is destroyed,
    // which removes it: a caller that holds a lock over the replace lets it
    // go first, since freeing a large file's blocks takes the drive's time.
    Result<void> replace_at(int folder, const char* name, const struct stat& taken_by);
    // What replace_at() does before its rename, for a caller to do before it
    // takes a lock: an unnamed file gets its temporary name, and the writing
    // of its bytes to the drive begins. A drive that replaces a file by a
    // rename starts writing the new file's bytes first (ext4, btrfs), so
    // that a power cut does not leave an empty file under the name; it
    // would do so inside the rename, and a swap of names might not at all.
    Result<void> prepare_replace();
    Result<bool> commit_new_at(int folder, const char* name);

private:
    enum class Kind { Unnamed, Named };
    TempFile(FileOps& ops, UniqueFd fd, int folder, std::filesystem::path path, Kind kind)
        : m_ops(&ops),
          m_fd(std::move(fd)),
          m_folder(folder),
          m_path(std::move(path)),
          m_kind(kind) {}

    // create() and create_in(): in `folder`, relative to the open folder `at`
    // (AT_FDCWD: the working folder).
    static Result<TempFile> create_at(FileOps& ops, int at, const std::filesystem::path& folder,
                                      mode_t mode);
    // A named temporary beside the unnamed file, to be renamed over a target.
    Result<void> name_for_replace();
    // Swaps the (named) file with the entry `name` in `folder`: true when
    // swapped, false when the drive cannot swap names or the entry is gone.
    Result<bool> exchange_with(int folder, const char* name);
    // Renames the named file to `name` in `folder` (errno set on failure),
    // through the path-based rename when both sides are paths.
    int rename_to(int folder, const char* name);
    // commit_at(); `try_new`: an unnamed file first tries `name` as a new
    // name, which saves the rename when it is free.
    Result<void> commit_to(int folder, const char* name, Durability durability, bool try_new);
    // Flushes the folder that received `name` after a durable commit.
    void sync_target_folder(int folder, const char* name) const;

    FileOps* m_ops;
    UniqueFd m_fd;
    // Where the file lives: an open folder (create_in), or AT_FDCWD with
    // folder paths in m_path (create, create_beside).
    int m_folder;
    // While unnamed: the folder's path (empty for an open folder); when
    // named: the file's name, relative to m_folder.
    std::filesystem::path m_path;
    Kind m_kind;
    bool m_committed = false;
    bool m_prepared = false;  // prepare_replace() was called
    // Committed by a swap: m_path names the entry it displaced, removed on
    // destruction.
    bool m_displaced = false;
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
// The same, the bytes written by `fill` to the temporary file's descriptor
// (through `ops`), so a large file is streamed rather than held whole. A
// failure of `fill` is returned as it is, and the old file stays.
using DurableFill = std::function<Result<void>(int fd)>;
Result<void> write_durable(const std::filesystem::path& path, const DurableFill& fill,
                           FileOps& ops = system_file_ops(), mode_t new_file_mode = 0600);

// When a run began, by the wall clock: the clock a drive stamps files with.
using WallTime = std::chrono::system_clock::time_point;

// Whether a temporary file with status `st` is a leftover of an earlier
// process rather than one in use by a run that began at `run_began` (or by
// another run, of this process or another, writing beside it): it was last
// changed before `run_began`. Drives keep coarse times (exFAT 10 ms, FAT
// 2 s, rounded down), so a file changed a moment after `run_began` can carry
// an earlier time; the allowance makes the test err towards keeping: a stray
// kept is harmless, a live temporary removed loses a copy.
bool left_before(const struct stat& st, WallTime run_began);

// The temporary files that create_beside() made for `target` and a killed
// process left behind; removes them. Anything else in the folder, and
// anything that is not a regular file, stays. Failures are ignored.
void remove_stale_temp_files(const std::filesystem::path& target);
// Whether `name` is a temporary file that create_beside() makes for a file
// named `target_name`.
bool is_temp_file_name_of(std::string_view name, std::string_view target_name);
// Removes the regular files in the open folder `folder` that carry
// TempFile::create's temporary names (is_temp_file_name) and were left
// before `run_began` (left_before). Failures are ignored. A run calls it
// once per folder, at its first visit, before it makes a temporary there.
void remove_stray_temp_files_in(int folder, WallTime run_began);

}  // namespace fv
