#include "engine/file_ops.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "util/sys_error.hpp"

namespace fv::engine {

int FileOps::open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags | O_CLOEXEC, mode);
}
ssize_t FileOps::read(int fd, void* buffer, std::size_t count) {
    return ::read(fd, buffer, count);
}
ssize_t FileOps::write(int fd, const void* buffer, std::size_t count) {
    return ::write(fd, buffer, count);
}
int FileOps::rename(const char* from, const char* to) {
    return ::rename(from, to);
}
int FileOps::fsync(int fd) {
    return ::fsync(fd);
}

FileOps& system_file_ops() {
    static FileOps ops;
    return ops;
}

void UniqueFd::reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

Result<std::size_t> read_some(FileOps& ops, int fd, std::span<std::byte> buffer,
                              IoFailure* failure) {
    for (;;) {
        ssize_t n = ops.read(fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        int err = errno;
        if (err == EINTR) continue;
        if (failure) *failure = IoFailure{errno_text(err), err};
        return make_error(errno_text(err), ErrorKind::Io);
    }
}

Result<std::size_t> read_full(FileOps& ops, int fd, std::span<std::byte> buffer,
                              IoFailure* failure) {
    std::size_t total = 0;
    while (total < buffer.size()) {
        std::size_t n = TRY(read_some(ops, fd, buffer.subspan(total), failure));
        if (n == 0) break;
        total += n;
    }
    return total;
}

Result<void> write_all(FileOps& ops, int fd, std::span<const std::byte> data) {
    while (!data.empty()) {
        ssize_t n = ops.write(fd, data.data(), data.size());
        if (n < 0) {
            int err = errno;
            if (err == EINTR) continue;
            return make_error(errno_text(err), ErrorKind::Io);
        }
        if (n == 0) return make_error(errno_text(EIO), ErrorKind::Io);
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return ok();
}

Result<TempFile> TempFile::create(FileOps& ops, const std::filesystem::path& folder, mode_t mode) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::array<unsigned char, 6> random{};
        if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
            return make_error("random source unavailable", ErrorKind::Io);
        char name[32];
        std::snprintf(name, sizeof name, ".fv-%02x%02x%02x%02x%02x%02x.tmp", random[0], random[1],
                      random[2], random[3], random[4], random[5]);
        std::filesystem::path path = folder / name;
        int fd = ops.open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
        if (fd >= 0) return TempFile(ops, UniqueFd(fd), std::move(path));
        int err = errno;
        if (err != EEXIST) return make_error(errno_text(err), ErrorKind::Io);
    }
    return make_error(errno_text(EEXIST), ErrorKind::Io);
}

TempFile::TempFile(TempFile&& other) noexcept
    : m_ops(other.m_ops),
      m_fd(std::move(other.m_fd)),
      m_path(std::move(other.m_path)),
      m_committed(other.m_committed) {
    other.m_committed = true;
}

TempFile::~TempFile() {
    if (m_committed) return;
    m_fd.reset();
    ::unlink(m_path.c_str());
}

Result<void> TempFile::commit(const std::filesystem::path& target) {
    // close() can report a delayed write error (NFS, some FUSE drives).
    int fd = m_fd.release();
    if (::close(fd) != 0 && errno != EINTR) return make_error(errno_text(errno), ErrorKind::Io);
    if (m_ops->rename(m_path.c_str(), target.c_str()) != 0)
        return make_error(errno_text(errno), ErrorKind::Io);
    m_committed = true;
    return ok();
}

}  // namespace fv::engine
