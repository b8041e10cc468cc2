// Fault-injecting file operations for the engine's copy and encryption tests.
#pragma once

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include "engine/file_ops.hpp"

namespace fv::engine::test {

// Fails chosen operations with a chosen errno: reads of files whose name
// contains `fail_read_of`, writes to temporary copies, and renames.
class FaultyOps : public FileOps {
public:
    std::string fail_read_of;  // substring of the path; empty: no read fails
    int read_errno = EIO;
    bool fail_writes = false;
    int write_errno = ENOSPC;
    std::size_t writes_before_failure = 0;
    bool fail_rename = false;
    // copy_file_range: refused as unsupported whenever a read or write fault
    // is set (so those faults reach read and write), else it fails with this
    // errno when non-zero.
    int kernel_copy_errno = 0;
    std::size_t kernel_copies_before_failure = 0;

    int open(const char* path, int flags, mode_t mode) override {
        int fd = FileOps::open(path, flags, mode);
        if (fd >= 0) m_paths[fd] = path;
        return fd;
    }
    ssize_t read(int fd, void* buffer, std::size_t count) override {
        if (!fail_read_of.empty() && m_paths[fd].find(fail_read_of) != std::string::npos) {
            errno = read_errno;
            return -1;
        }
        return FileOps::read(fd, buffer, count);
    }
    ssize_t write(int fd, const void* buffer, std::size_t count) override {
        if (fail_writes) {
            if (writes_before_failure == 0) {
                errno = write_errno;
                return -1;
            }
            --writes_before_failure;
        }
        return FileOps::write(fd, buffer, count);
    }
    ssize_t copy_file_range(int in_fd, int out_fd, std::size_t count) override {
        if (!fail_read_of.empty() || fail_writes) {
            errno = EXDEV;
            return -1;
        }
        if (kernel_copy_errno != 0 && kernel_copies_before_failure > 0) {
            --kernel_copies_before_failure;
        } else if (kernel_copy_errno != 0) {
            errno = kernel_copy_errno;
            return -1;
        }
        return FileOps::copy_file_range(in_fd, out_fd, count);
    }
    int rename(const char* from, const char* to) override {
        if (fail_rename) {
            errno = EXDEV;
            return -1;
        }
        return FileOps::rename(from, to);
    }

private:
    std::map<int, std::string> m_paths;
};

// Names in `folder` that look like the engine's temporary files.
inline int count_temp_files(const std::filesystem::path& folder) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(".fv-")) ++n;
    return n;
}

}  // namespace fv::engine::test
