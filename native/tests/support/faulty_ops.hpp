// Fault-injecting file operations: the file layer's seam with chosen
// system calls failing, for the copy, encryption and store tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "util/file_ops.hpp"

namespace fv::test {

// Fails chosen operations with a chosen errno: opens, reads of files whose
// name contains `fail_read_of`, writes to temporary copies, renames, flushes
// of files and of whole file systems. The settings are made before the run;
// the calls may then come from several threads at once (copy and restore
// workers), so what the calls change is kept under a lock.
class FaultyOps : public FileOps {
public:
    int open_errno = 0;        // non-zero: every open fails with it
    std::string fail_read_of;  // substring of the path; empty: no read fails
    int read_errno = EIO;
    bool fail_writes = false;
    int write_errno = ENOSPC;
    std::size_t writes_before_failure = 0;
    std::size_t max_write = 0;  // non-zero: writes are cut to this many bytes
    bool fail_rename = false;
    int rename_errno = EXDEV;
    int fsync_errno = 0;   // non-zero: every fsync fails with it
    int syncfs_errno = 0;  // non-zero: every syncfs fails with it
    // Every other read and every other write fails with EINTR first, as
    // calls cut short by a signal do.
    bool interrupt = false;
    // copy_file_range: refused as unsupported whenever a read or write fault
    // is set (so those faults reach read and write), else it fails with this
    // errno when non-zero.
    int kernel_copy_errno = 0;
    std::size_t kernel_copies_before_failure = 0;

    int open(const char* path, int flags, mode_t mode) override {
        if (open_errno != 0) {
            errno = open_errno;
            return -1;
        }
        int fd = FileOps::open(path, flags, mode);
        if (fd >= 0) remember(fd, path);
        return fd;
    }
    int openat(int folder, const char* path, int flags, mode_t mode) override {
        if (open_errno != 0) {
            errno = open_errno;
            return -1;
        }
        int fd = FileOps::openat(folder, path, flags, mode);
        if (fd >= 0) remember(fd, path);
        return fd;
    }
    ssize_t read(int fd, void* buffer, std::size_t count) override {
        if (interrupt && next_turn(m_read_interrupted)) return interrupted();
        if (!fail_read_of.empty() && opened_as(fd).find(fail_read_of) != std::string::npos) {
            errno = read_errno;
            return -1;
        }
        return FileOps::read(fd, buffer, count);
    }
    ssize_t write(int fd, const void* buffer, std::size_t count) override {
        if (interrupt && next_turn(m_write_interrupted)) return interrupted();
        if (fail_writes && !take_one(writes_before_failure)) {
            errno = write_errno;
            return -1;
        }
        if (max_write != 0 && count > max_write) count = max_write;
        return FileOps::write(fd, buffer, count);
    }
    ssize_t copy_file_range(int in_fd, int out_fd, std::size_t count) override {
        if (!fail_read_of.empty() || fail_writes) {
            errno = EXDEV;
            return -1;
        }
        if (kernel_copy_errno != 0 && !take_one(kernel_copies_before_failure)) {
            errno = kernel_copy_errno;
            return -1;
        }
        return FileOps::copy_file_range(in_fd, out_fd, count);
    }
    int fsync(int fd) override {
        if (fsync_errno != 0) {
            errno = fsync_errno;
            return -1;
        }
        return FileOps::fsync(fd);
    }
    int syncfs(int fd) override {
        if (syncfs_errno != 0) {
            errno = syncfs_errno;
            return -1;
        }
        return FileOps::syncfs(fd);
    }
    int rename(const char* from, const char* to) override {
        if (fail_rename) {
            errno = rename_errno;
            return -1;
        }
        return FileOps::rename(from, to);
    }
    int renameat(int from_folder, const char* from, int to_folder, const char* to) override {
        if (fail_rename) {
            errno = rename_errno;
            return -1;
        }
        return FileOps::renameat(from_folder, from, to_folder, to);
    }
    int exchange(int from_folder, const char* from, int to_folder, const char* to) override {
        if (fail_rename) {
            errno = rename_errno;
            return -1;
        }
        return FileOps::exchange(from_folder, from, to_folder, to);
    }

private:
    // The file an open through these operations gave `fd` to. Descriptors
    // are reused once closed (closes do not come through here), so the
    // path counts only while `fd` still refers to that same file.
    struct Opened {
        std::string path;
        dev_t device = 0;
        ino_t inode = 0;
    };
    using Turns = std::map<std::thread::id, bool>;

    void remember(int fd, const char* path) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return;
        std::lock_guard lock(m_mutex);
        m_opened[fd] = {path, st.st_dev, st.st_ino};
    }
    std::string opened_as(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return {};
        std::lock_guard lock(m_mutex);
        auto it = m_opened.find(fd);
        if (it == m_opened.end() || it->second.device != st.st_dev || it->second.inode != st.st_ino)
            return {};
        return it->second.path;
    }
    // Takes one from a budget of calls that still succeed; false once it is spent.
    bool take_one(std::size_t& budget) {
        std::lock_guard lock(m_mutex);
        if (budget == 0) return false;
        --budget;
        return true;
    }
    static ssize_t interrupted() {
        errno = EINTR;
        return -1;
    }
    // True on every other call of the calling thread, so each thread's retry
    // of an interrupted call gets through whatever the others do meanwhile.
    bool next_turn(Turns& turns) {
        std::lock_guard lock(m_mutex);
        bool& flag = turns[std::this_thread::get_id()];
        flag = !flag;
        return flag;
    }

    std::mutex m_mutex;  // guards everything below and the budgets above
    std::map<int, Opened> m_opened;
    Turns m_read_interrupted;
    Turns m_write_interrupted;
};

// A drive without unnamed files (FAT, exFAT through FUSE): opening with
// O_TMPFILE is refused, so temporary files get names.
class NoUnnamedFiles : public FileOps {
public:
    int openat(int folder, const char* path, int flags, mode_t mode) override {
        if ((flags & O_TMPFILE) == O_TMPFILE) {
            errno = EOPNOTSUPP;
            return -1;
        }
        return FileOps::openat(folder, path, flags, mode);
    }
};

// Names in `folder` that look like the file layer's temporary files
// (".fv-…" from TempFile::create, ".<name>.XXXXXX" from create_beside).
inline int count_temp_files(const std::filesystem::path& folder) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(".fv-")) ++n;
        auto dot = name.rfind('.');
        if (name.starts_with(".") && dot != 0 && dot != std::string::npos &&
            name.size() - dot == 7 && !name.starts_with(".fv-"))
            ++n;
    }
    return n;
}

// Dates `path` an hour back: a temporary a process killed long ago left.
inline void make_old(const std::filesystem::path& path) {
    const time_t then = ::time(nullptr) - 3600;
    struct timespec times[2] = {{then, 0}, {then, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace fv::test
