#include "engine/file_ops.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>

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
ssize_t FileOps::copy_file_range(int in_fd, int out_fd, std::size_t count) {
    return ::copy_file_range(in_fd, nullptr, out_fd, nullptr, count, 0);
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

namespace {

// Named temporary files: ".fv-<12 hex digits>.tmp". Names only need to be
// unlikely to collide (O_EXCL or EEXIST settles the rest), so a per-thread
// generator seeded once saves a system call per file.
std::string temp_name() {
    thread_local std::mt19937_64 names = [] {
        std::uint64_t seed = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1)
            seed = static_cast<std::uint64_t>(::getpid()) ^
                   static_cast<std::uint64_t>(::time(nullptr));
        return std::mt19937_64(seed);
    }();
    char name[32];
    std::snprintf(name, sizeof name, ".fv-%012llx.tmp",
                  static_cast<unsigned long long>(names() & 0xFFFFFFFFFFFFULL));
    return name;
}

// An unnamed file can be given a name through /proc without privileges.
bool can_name_unnamed_files() {
    static const bool available = ::access("/proc/self/fd", X_OK) == 0;
    return available;
}

std::string proc_fd_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

Result<TempFile> TempFile::create(FileOps& ops, const std::filesystem::path& folder, mode_t mode) {
    // Preferably an unnamed file (O_TMPFILE): nothing is left behind if the
    // process dies, and a new copy costs one directory change instead of two.
    if (can_name_unnamed_files()) {
        int fd = ops.open(folder.c_str(), O_RDWR | O_TMPFILE, mode);
        if (fd >= 0) return TempFile(ops, UniqueFd(fd), folder, Kind::Unnamed);
        int err = errno;
        if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL)
            return make_error(errno_text(err), ErrorKind::Io);
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::filesystem::path path = folder / temp_name();
        int fd = ops.open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
        if (fd >= 0) return TempFile(ops, UniqueFd(fd), std::move(path), Kind::Named);
        int err = errno;
        if (err != EEXIST) return make_error(errno_text(err), ErrorKind::Io);
    }
    return make_error(errno_text(EEXIST), ErrorKind::Io);
}

TempFile::TempFile(TempFile&& other) noexcept
    : m_ops(other.m_ops),
      m_fd(std::move(other.m_fd)),
      m_path(std::move(other.m_path)),
      m_kind(other.m_kind),
      m_committed(other.m_committed) {
    other.m_committed = true;
}

TempFile::~TempFile() {
    if (m_committed) return;
    m_fd.reset();
    if (m_kind == Kind::Named) ::unlink(m_path.c_str());
}

Result<void> TempFile::commit(const std::filesystem::path& target) {
    if (m_kind == Kind::Unnamed) {
        const std::string self = proc_fd_path(m_fd.get());
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            int fd = m_fd.release();
            m_committed = true;
            // close() can report a delayed write error (NFS, some FUSE drives);
            // the copy just linked is then not to be trusted.
            if (::close(fd) != 0 && errno != EINTR) {
                int err = errno;
                ::unlink(target.c_str());
                return make_error(errno_text(err), ErrorKind::Io);
            }
            return ok();
        }
        if (errno != EEXIST) return make_error(errno_text(errno), ErrorKind::Io);
        // The target exists: give the file a temporary name, then replace.
        for (int attempt = 0;; ++attempt) {
            std::filesystem::path named = m_path / temp_name();
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                m_path = std::move(named);
                m_kind = Kind::Named;
                break;
            }
            if (errno != EEXIST || attempt == 15)
                return make_error(errno_text(errno), ErrorKind::Io);
        }
    }
    int fd = m_fd.release();
    if (::close(fd) != 0 && errno != EINTR) return make_error(errno_text(errno), ErrorKind::Io);
    if (m_ops->rename(m_path.c_str(), target.c_str()) != 0)
        return make_error(errno_text(errno), ErrorKind::Io);
    m_committed = true;
    return ok();
}

Result<bool> TempFile::commit_new(const std::filesystem::path& target) {
    if (m_kind == Kind::Unnamed) {
        // linkat never replaces: the name either was free or is left alone.
        const std::string self = proc_fd_path(m_fd.get());
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) return false;
            return make_error(errno_text(errno), ErrorKind::Io);
        }
        int fd = m_fd.release();
        m_committed = true;
        if (::close(fd) != 0 && errno != EINTR) {
            int err = errno;
            ::unlink(target.c_str());
            return make_error(errno_text(err), ErrorKind::Io);
        }
        return true;
    }
    int fd = m_fd.get();
    if (::fsync(fd) != 0 && errno != EINVAL) return make_error(errno_text(errno), ErrorKind::Io);
    if (::renameat2(AT_FDCWD, m_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        m_fd.reset();
        m_committed = true;
        return true;
    }
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) return make_error(errno_text(errno), ErrorKind::Io);
    // A file system without the no-replace rename (some FUSE drives): a hard
    // link never replaces either.
    if (::link(m_path.c_str(), target.c_str()) == 0) {
        ::unlink(m_path.c_str());
        m_fd.reset();
        m_committed = true;
        return true;
    }
    if (errno == EEXIST) return false;
    // Neither (FAT): look, then rename; only a file created in between by
    // another program can be lost, and only on such a drive.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) return false;
    TRY(commit(target));
    return true;
}

}  // namespace fv::engine
