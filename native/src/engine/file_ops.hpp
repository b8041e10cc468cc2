// The narrow file-operations seam under the engine's copies and encrypted
// files: system calls that tests replace to inject I/O faults, an owning file
// descriptor, and the temporary file a copy is written to before it replaces
// its target.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

#include "util/result.hpp"

namespace fv::engine {

// Each member behaves like the system call of the same name: -1 and errno on
// failure. Calls come from the thread doing the copy; implementations keep no
// state that another thread touches.
class FileOps {
public:
    virtual ~FileOps() = default;
    virtual int open(const char* path, int flags, mode_t mode);
    virtual ssize_t read(int fd, void* buffer, std::size_t count);
    virtual ssize_t write(int fd, const void* buffer, std::size_t count);
    virtual ssize_t copy_file_range(int in_fd, int out_fd, std::size_t count);
    virtual int rename(const char* from, const char* to);
    virtual int fsync(int fd);
};

// The real system calls.
FileOps& system_file_ops();

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// An I/O failure: the system's text for it and its errno, so callers can
// branch on the cause without reading a text the locale may translate.
struct IoFailure {
    std::string text;
    int error_number = 0;
};

// Reads at most buffer.size() bytes (0 at end of file), retrying on EINTR.
Result<std::size_t> read_some(FileOps& ops, int fd, std::span<std::byte> buffer,
                              IoFailure* failure = nullptr);
// Fills the buffer unless the file ends first; returns the bytes read.
Result<std::size_t> read_full(FileOps& ops, int fd, std::span<std::byte> buffer,
                              IoFailure* failure = nullptr);
// Writes every byte, retrying short writes and EINTR.
Result<void> write_all(FileOps& ops, int fd, std::span<const std::byte> data);

// A new file in `folder`, unnamed where the file system allows (O_TMPFILE),
// else under a short random name; it takes its target's name only by
// commit(), and destroyed uncommitted it is gone. Short names keep a 255-byte
// target name from making the temporary name too long.
class TempFile {
public:
    static Result<TempFile> create(FileOps& ops, const std::filesystem::path& folder,
                                   mode_t mode = 0666);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    ~TempFile();

    int fd() const { return m_fd.get(); }
    // Closes the file and renames it over `target`.
    Result<void> commit(const std::filesystem::path& target);
    // Gives the file the name `target` only if nothing exists there (a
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

}  // namespace fv::engine
