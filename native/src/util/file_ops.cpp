#include "util/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "util/random.hpp"
#include "util/sys_error.hpp"

namespace fv {

int FileOps::open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags | O_CLOEXEC, mode);
}
int FileOps::openat(int folder, const char* path, int flags, mode_t mode) {
    return ::openat(folder, path, flags | O_CLOEXEC, mode);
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
int FileOps::renameat(int from_folder, const char* from, int to_folder, const char* to) {
    return ::renameat(from_folder, from, to_folder, to);
}
int FileOps::exchange(int from_folder, const char* from, int to_folder, const char* to) {
    return ::renameat2(from_folder, from, to_folder, to, RENAME_EXCHANGE);
}
int FileOps::fsync(int fd) {
    return ::fsync(fd);
}
int FileOps::syncfs(int fd) {
    return ::syncfs(fd);
}
int FileOps::flock(int fd, int operation) {
    return ::flock(fd, operation);
}

FileOps& system_file_ops() {
    static FileOps ops;
    return ops;
}

Result<std::size_t> read_some(FileOps& ops, int fd, std::span<std::byte> buffer) {
    ssize_t n = retry_on_eintr([&] { return ops.read(fd, buffer.data(), buffer.size()); });
    if (n < 0) return io_error(errno);
    return static_cast<std::size_t>(n);
}

Result<std::size_t> read_full(FileOps& ops, int fd, std::span<std::byte> buffer) {
    std::size_t total = 0;
    while (total < buffer.size()) {
        std::size_t n = TRY(read_some(ops, fd, buffer.subspan(total)));
        if (n == 0) break;
        total += n;
    }
    return total;
}

Result<std::string> read_all(FileOps& ops, int fd, std::uint64_t limit, std::uint64_t size_hint) {
    std::string text;
    // Read straight into the string: history.json can be tens of megabytes.
    // One byte more than the limit shows a file that is too large.
    std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
    text.resize(static_cast<std::size_t>(std::min(size_hint + 1, cap)));
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) {
            if (used >= cap) break;
            text.resize(
                static_cast<std::size_t>(std::min<std::uint64_t>(text.size() * 2 + 65536, cap)));
        }
        auto piece = std::as_writable_bytes(std::span(text)).subspan(used);
        std::size_t got = TRY(read_some(ops, fd, piece));
        if (got == 0) break;
        used += got;
    }
    if (used > limit) {
        return Error{"File is larger than " + std::to_string(limit) + " bytes",
                     ErrorKind::InvalidInput, EFBIG};
    }
    text.resize(used);
    return text;
}

Result<void> write_all(FileOps& ops, int fd, std::span<const std::byte> data) {
    while (!data.empty()) {
        ssize_t n = retry_on_eintr([&] { return ops.write(fd, data.data(), data.size()); });
        if (n < 0) return io_error(errno);
        if (n == 0) return io_error(EIO);
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return ok();
}

Result<void> write_all(FileOps& ops, int fd, std::string_view data) {
    return write_all(ops, fd, std::as_bytes(std::span(data.data(), data.size())));
}

Result<void> copy_contents(FileOps& ops, int in_fd, int out_fd) {
    bool in_kernel = true;
    std::vector<std::byte> buffer;
    for (;;) {
        if (in_kernel) {
            const ssize_t n =
                retry_on_eintr([&] { return ops.copy_file_range(in_fd, out_fd, 1 << 30); });
            if (n > 0) continue;
            if (n == 0) return ok();
            const int err = errno;
            if (err != EXDEV && err != EINVAL && err != ENOSYS && err != EOPNOTSUPP)
                return io_error(err);
            in_kernel = false;
            buffer.resize(std::size_t{1} << 20);
        }
        const std::size_t n = TRY(read_some(ops, in_fd, buffer));
        if (n == 0) return ok();
        TRY(write_all(ops, out_fd, std::span<const std::byte>(buffer).first(n)));
    }
}

Result<RegularFile> open_regular_file(FileOps& ops, const std::filesystem::path& path) {
    RegularFile file;
    file.fd = UniqueFd(ops.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0));
    if (!file.fd.valid()) {
        int err = errno;
        return io_error(err, err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io);
    }
    if (::fstat(file.fd.get(), &file.info) != 0) return io_error(errno);
    if (!S_ISREG(file.info.st_mode)) return io_error(S_ISDIR(file.info.st_mode) ? EISDIR : EINVAL);
    // Reads of a regular file never block; the flag only kept the open from
    // waiting on a FIFO. Nothing else was set that F_SETFL changes.
    (void)::fcntl(file.fd.get(), F_SETFL, 0);
    return file;
}

Result<std::string> read_file(FileOps& ops, const std::filesystem::path& path,
                              std::uint64_t limit) {
    RegularFile file = TRY(open_regular_file(ops, path));
    if (static_cast<std::uint64_t>(file.info.st_size) > limit) {
        return Error{"File is larger than " + std::to_string(limit) + " bytes",
                     ErrorKind::InvalidInput, EFBIG};
    }
    return read_all(ops, file.fd.get(), limit, static_cast<std::uint64_t>(file.info.st_size));
}

void sync_folder(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) (void)::fsync(fd.get());
}

namespace {

// ".fv-<12 hex digits>.tmp". Names only need to be unlikely to collide
// (O_EXCL or EEXIST settles the rest), so a per-thread generator seeded once
// saves a system call per file.
std::string short_temp_name() {
    thread_local std::mt19937_64 names = [] {
        std::array<std::uint8_t, 8> seed{};
        fill_random(seed);
        std::uint64_t value = 0;
        for (auto b : seed) value = (value << 8) | b;
        return std::mt19937_64(value);
    }();
    char name[32];
    std::snprintf(name, sizeof name, ".fv-%012llx.tmp",
                  static_cast<unsigned long long>(names() & 0xFFFFFFFFFFFFULL));
    return name;
}

constexpr std::size_t SUFFIX_LENGTH = 6;

// ".<name>." before the suffix of create_beside's files.
std::string beside_prefix(const std::filesystem::path& target) {
    return "." + target.filename().string() + ".";
}

// An unnamed file can be given a name through /proc without privileges.
bool can_name_unnamed_files() {
    static const bool available = ::access("/proc/self/fd", X_OK) == 0;
    return available;
}

std::string proc_fd_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

bool is_temp_file_name(std::string_view name) {
    // ".fv-" + 12 lowercase hex digits + ".tmp"
    if (name.size() != 20 || !name.starts_with(".fv-") || !name.ends_with(".tmp")) return false;
    return name.substr(4, 12).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string temp_file_name() {
    return short_temp_name();
}

Result<TempFile> TempFile::create(FileOps& ops, const std::filesystem::path& folder, mode_t mode) {
    return create_at(ops, AT_FDCWD, folder, mode);
}

Result<TempFile> TempFile::create_in(FileOps& ops, int folder, mode_t mode) {
    return create_at(ops, folder, {}, mode);
}

Result<TempFile> TempFile::create_at(FileOps& ops, int at, const std::filesystem::path& folder,
                                     mode_t mode) {
    // A path relative to `at`, through the matching call of the seam.
    auto open = [&](const std::filesystem::path& path, int flags) {
        return at == AT_FDCWD ? ops.open(path.c_str(), flags, mode)
                              : ops.openat(at, path.empty() ? "." : path.c_str(), flags, mode);
    };
    // Preferably an unnamed file (O_TMPFILE): nothing is left behind if the
    // process dies, and a new copy costs one directory change instead of two.
    if (can_name_unnamed_files()) {
        int fd = open(folder, O_RDWR | O_TMPFILE);
        if (fd >= 0) return TempFile(ops, UniqueFd(fd), at, folder, Kind::Unnamed);
        int err = errno;
        if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) return io_error(err);
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::filesystem::path path = folder / short_temp_name();
        int fd = open(path, O_RDWR | O_CREAT | O_EXCL);
        if (fd >= 0) return TempFile(ops, UniqueFd(fd), at, std::move(path), Kind::Named);
        int err = errno;
        if (err != EEXIST) return io_error(err);
    }
    return io_error(EEXIST);
}

Result<TempFile> TempFile::create_beside(FileOps& ops, const std::filesystem::path& target,
                                         mode_t mode) {
    const std::filesystem::path folder = folder_of(target);
    const std::string prefix = beside_prefix(target);
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::filesystem::path path = folder / (prefix + random_alphanumeric(SUFFIX_LENGTH));
        int fd = ops.open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
        if (fd >= 0) return TempFile(ops, UniqueFd(fd), AT_FDCWD, std::move(path), Kind::Named);
        int err = errno;
        if (err != EEXIST) return io_error(err);
    }
    return io_error(EEXIST);
}

TempFile::TempFile(TempFile&& other) noexcept
    : m_ops(other.m_ops),
      m_fd(std::move(other.m_fd)),
      m_folder(other.m_folder),
      m_path(std::move(other.m_path)),
      m_kind(other.m_kind),
      m_committed(other.m_committed),
      m_prepared(other.m_prepared),
      m_displaced(other.m_displaced) {
    other.m_committed = true;
    other.m_displaced = false;
}

TempFile::~TempFile() {
    if (m_displaced) (void)::unlinkat(m_folder, m_path.c_str(), 0);
    if (m_committed) return;
    m_fd.reset();
    if (m_kind == Kind::Named) ::unlinkat(m_folder, m_path.c_str(), 0);
}

Result<void> TempFile::name_for_replace() {
    const std::string self = proc_fd_path(m_fd.get());
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path named = m_path / short_temp_name();
        if (::linkat(AT_FDCWD, self.c_str(), m_folder, named.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            m_path = std::move(named);
            m_kind = Kind::Named;
            return ok();
        }
        if (errno != EEXIST || attempt == 15) return io_error(errno);
    }
}

int TempFile::rename_to(int folder, const char* name) {
    return m_folder == AT_FDCWD && folder == AT_FDCWD
               ? m_ops->rename(m_path.c_str(), name)
               : m_ops->renameat(m_folder, m_path.c_str(), folder, name);
}

void TempFile::sync_target_folder(int folder, const char* name) const {
    if (folder == AT_FDCWD) {
        sync_folder(folder_of(name));
    } else {
        (void)::fsync(folder);
    }
}

Result<void> TempFile::commit(const std::filesystem::path& target, Durability durability) {
    return commit_at(AT_FDCWD, target.c_str(), durability);
}

Result<void> TempFile::commit_at(int folder, const char* name, Durability durability) {
    return commit_to(folder, name, durability, true);
}

Result<void> TempFile::replace_at(int folder, const char* name, const struct stat& taken_by) {
    // A folder is never swapped out of its place: the rename fails on it.
    if (S_ISDIR(taken_by.st_mode)) return commit_to(folder, name, Durability::Lazy, false);
    TRY(prepare_replace());
    if (m_fd.close_checked() != 0 && errno != EINTR) return io_error(errno);
    if (TRY(exchange_with(folder, name))) {
        m_committed = true;
        m_displaced = true;
        return ok();
    }
    if (rename_to(folder, name) != 0) return io_error(errno);
    m_committed = true;
    return ok();
}

Result<void> TempFile::prepare_replace() {
    if (m_prepared) return ok();
    if (m_kind == Kind::Unnamed) TRY(name_for_replace());
    // Only a start: its failure leaves the writing to the rename.
    (void)::sync_file_range(m_fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    m_prepared = true;
    return ok();
}

Result<bool> TempFile::exchange_with(int folder, const char* name) {
    if (m_ops->exchange(m_folder, m_path.c_str(), folder, name) == 0) return true;
    const int err = errno;
    // Not on this drive (FAT, exFAT, many FUSE drives), or the name was
    // freed meanwhile: the rename settles it.
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOENT) return false;
    return io_error(err);
}

Result<void> TempFile::commit_to(int folder, const char* name, Durability durability,
                                 bool try_new) {
    const bool durable = durability == Durability::Durable;
    if (durable && m_ops->fsync(m_fd.get()) != 0) return io_error(errno);
    if (m_kind == Kind::Unnamed && !try_new) TRY(name_for_replace());
    if (m_kind == Kind::Unnamed) {
        const std::string self = proc_fd_path(m_fd.get());
        if (::linkat(AT_FDCWD, self.c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0) {
            m_committed = true;
            // close() can report a delayed write error (NFS, some FUSE drives);
            // the copy just linked is then not to be trusted.
            if (m_fd.close_checked() != 0 && errno != EINTR) {
                int err = errno;
                ::unlinkat(folder, name, 0);
                return io_error(err);
            }
            if (durable) sync_target_folder(folder, name);
            return ok();
        }
        if (errno != EEXIST) return io_error(errno);
        // The target exists: give the file a temporary name, then replace.
        TRY(name_for_replace());
    }
    if (m_fd.close_checked() != 0 && errno != EINTR) return io_error(errno);
    if (rename_to(folder, name) != 0) return io_error(errno);
    m_committed = true;
    if (durable) sync_target_folder(folder, name);
    return ok();
}

Result<bool> TempFile::commit_new(const std::filesystem::path& target) {
    return commit_new_at(AT_FDCWD, target.c_str());
}

Result<bool> TempFile::commit_new_at(int folder, const char* name) {
    if (m_kind == Kind::Unnamed) {
        // linkat never replaces: the name either was free or is left alone.
        const std::string self = proc_fd_path(m_fd.get());
        if (::linkat(AT_FDCWD, self.c_str(), folder, name, AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) return false;
            return io_error(errno);
        }
        m_committed = true;
        if (m_fd.close_checked() != 0 && errno != EINTR) {
            int err = errno;
            ::unlinkat(folder, name, 0);
            return io_error(err);
        }
        return true;
    }
    if (m_fd.close_checked() != 0 && errno != EINTR) return io_error(errno);
    if (::renameat2(m_folder, m_path.c_str(), folder, name, RENAME_NOREPLACE) == 0) {
        m_committed = true;
        return true;
    }
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) return io_error(errno);
    // A file system without the no-replace rename (some FUSE drives): a hard
    // link never replaces either.
    if (::linkat(m_folder, m_path.c_str(), folder, name, 0) == 0) {
        ::unlinkat(m_folder, m_path.c_str(), 0);
        m_committed = true;
        return true;
    }
    if (errno == EEXIST) return false;
    // Neither (FAT): look, then rename; only a file another program creates
    // in between can be lost, and only on such a drive.
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
    if (rename_to(folder, name) != 0) return io_error(errno);
    m_committed = true;
    return true;
}

Result<void> write_durable(const std::filesystem::path& path, std::string_view bytes, FileOps& ops,
                           mode_t new_file_mode) {
    return write_durable(
        path, [&](int fd) { return write_all(ops, fd, bytes); }, ops, new_file_mode);
}

Result<void> write_durable(const std::filesystem::path& path, const DurableFill& fill, FileOps& ops,
                           mode_t new_file_mode) {
    // The link's own status: a link at the path is replaced, and the file it
    // points to lends the new file neither its mode nor its owner.
    struct stat existing {};
    const bool had_file = ::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

    TempFile temp = TRY(TempFile::create_beside(ops, path, new_file_mode));
    if (had_file) {
        // Keep the user's choice of mode; the owner only where we may set it.
        (void)::fchmod(temp.fd(), existing.st_mode & 07777);
        (void)::fchown(temp.fd(), existing.st_uid, existing.st_gid);
    }
    TRY(fill(temp.fd()));
    return temp.commit(path, Durability::Durable);
}

FolderListing list_folder(int folder) {
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return {nullptr, ::closedir};
    FolderListing dir(::fdopendir(listing), ::closedir);
    if (!dir) {
        const int err = errno;
        ::close(listing);
        errno = err;
    }
    return dir;
}

namespace {

// Drives stamp files coarsely (FAT: 2 s) and round down; a temporary made
// this little before a run began is kept.
constexpr auto TEMP_TIME_ALLOWANCE = std::chrono::seconds(3);

// Removes every regular file in the open folder `folder` whose name
// `matches` and, given `run_began`, that was left before it. Failures are
// ignored.
template <typename Matches>
void remove_matching_files(int folder, const Matches& matches,
                           std::optional<WallTime> run_began = std::nullopt) {
    FolderListing dir = list_folder(folder);
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (!matches(std::string_view(entry->d_name))) continue;
        struct stat info {};
        if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode) && (!run_began || left_before(info, *run_began)))
            ::unlinkat(folder, entry->d_name, 0);
    }
}

}  // namespace

bool left_before(const struct stat& st, WallTime run_began) {
    const auto changed = WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return changed + TEMP_TIME_ALLOWANCE < run_began;
}

bool is_temp_file_name_of(std::string_view name, std::string_view target_name) {
    // "." + target name + "." + six letters or digits
    if (name.size() != target_name.size() + 2 + SUFFIX_LENGTH || !name.starts_with('.') ||
        name.substr(1, target_name.size()) != target_name || name[target_name.size() + 1] != '.')
        return false;
    std::string_view suffix = name.substr(target_name.size() + 2);
    return suffix.find_first_not_of(ALPHANUMERIC) == std::string_view::npos;
}

void remove_stale_temp_files(const std::filesystem::path& target) {
    UniqueFd folder(::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return;
    const std::string name = target.filename().native();
    remove_matching_files(
        folder.get(), [&](std::string_view entry) { return is_temp_file_name_of(entry, name); });
}

void remove_stray_temp_files_in(int folder, WallTime run_began) {
    remove_matching_files(folder, is_temp_file_name, run_began);
}

}  // namespace fv
