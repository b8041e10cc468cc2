#include "store/persist.hpp"

#include "util/paths.hpp"
#include "util/random.hpp"
#include "util/time.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>

namespace fv::store {
namespace {

Error io_error(int error_number) {
    return make_error(errno_text(error_number), ErrorKind::Io);
}

Result<void> write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return io_error(errno);
        }
        done += static_cast<std::size_t>(wrote);
    }
    return ok();
}

// Opens a regular file for reading without ever blocking on a FIFO or device.
// Returns -errno on failure.
int open_regular_for_read(const std::filesystem::path& path, struct stat& info) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -errno;
    if (::fstat(fd, &info) != 0) {
        int error_number = errno;
        ::close(fd);
        return -error_number;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return S_ISDIR(info.st_mode) ? -EISDIR : -EINVAL;
    }
    // Reads of a regular file never block; clear the flag anyway for clarity.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

Result<std::string> read_all(int fd, std::size_t size_hint = 0) {
    std::string text;
    // Read straight into the string: history.json can be tens of megabytes.
    text.resize(size_hint + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) text.resize(text.size() * 2 + 65536);
        ssize_t got = ::read(fd, text.data() + used, text.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            return io_error(errno);
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    text.resize(used);
    return text;
}

// True when the regular file at `path` holds exactly `text`, compared in
// pieces without loading it whole.
bool file_equals(const std::filesystem::path& path, std::string_view text) {
    struct stat info {};
    int fd = open_regular_for_read(path, info);
    if (fd < 0) return false;
    UniqueFd owner(fd);
    if (static_cast<std::uint64_t>(info.st_size) != text.size()) return false;
    std::array<char, 65536> buffer{};
    std::size_t offset = 0;
    for (;;) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return offset == text.size();
        auto count = static_cast<std::size_t>(got);
        if (offset + count > text.size() ||
            text.compare(offset, count, std::string_view(buffer.data(), count)) != 0)
            return false;
        offset += count;
    }
}

void sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

std::filesystem::path sibling(const std::filesystem::path& path, std::string_view suffix) {
    std::string name = path.filename().string();
    name += suffix;
    return path.parent_path() / name;
}

TextRead read_text_file(const std::filesystem::path& path) {
    struct stat info {};
    int fd = open_regular_for_read(path, info);
    if (fd < 0) {
        return {-fd == ENOENT ? TextReadStatus::Missing : TextReadStatus::Failed, {}};
    }
    UniqueFd owner(fd);
    Result<std::string> text = read_all(fd, static_cast<std::size_t>(info.st_size));
    if (!text || !is_valid_utf8(*text)) return {TextReadStatus::Failed, {}};
    return {TextReadStatus::Ok, std::move(text).value()};
}

Result<void> write_durable(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path folder = path.parent_path();
    std::string base(1, '.');
    base.append(path.filename().string());
    base.push_back('.');

    struct stat existing {};
    bool had_file = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

    UniqueFd fd;
    std::filesystem::path temp;
    for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
        temp = folder / (base + random_alphanumeric(6));
        fd = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd.valid() && errno != EEXIST) return io_error(errno);
    }
    if (!fd.valid()) return io_error(EEXIST);

    auto fail = [&](int error_number) -> Result<void> {
        fd.reset();
        ::unlink(temp.c_str());
        return io_error(error_number);
    };

    if (had_file) {
        // Keep the user's choice of mode; the owner only where we may set it.
        (void)::fchmod(fd.get(), existing.st_mode & 07777);
        (void)::fchown(fd.get(), existing.st_uid, existing.st_gid);
    }
    if (auto wrote = write_all(fd.get(), bytes); !wrote) {
        fd.reset();
        ::unlink(temp.c_str());
        return wrote;
    }
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (fd.close_checked() != 0) {
        int error_number = errno;
        ::unlink(temp.c_str());
        return io_error(error_number);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int error_number = errno;
        ::unlink(temp.c_str());
        return io_error(error_number);
    }
    sync_folder(folder);
    return ok();
}

void refresh_backup(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::path backup = sibling(path, ".bak");
    if (file_equals(backup, text)) return;
    (void)write_durable(backup, text);
}

void preserve_corrupt_once(const std::filesystem::path& path) {
    // Process-wide: one preserved copy per damaged file per run.
    static std::mutex preserved_mutex;
    static std::set<std::filesystem::path> preserved;

    std::lock_guard lock(preserved_mutex);
    if (!preserved.insert(path).second) return;

    std::string stamp =
        format_time(std::chrono::system_clock::now(), "%Y%m%dT%H%M%SZ", TimeZone::Utc);
    std::filesystem::path target = sibling(path, ".corrupt-" + stamp);

    struct stat info {};
    int source_fd = open_regular_for_read(path, info);
    if (source_fd < 0) return;
    UniqueFd source(source_fd);
    Result<std::string> bytes = read_all(source.get(), static_cast<std::size_t>(info.st_size));
    if (!bytes) return;
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        info.st_mode & 07777));
    if (!out.valid()) return;
    (void)::fchmod(out.get(), info.st_mode & 07777);
    if (!write_all(out.get(), *bytes)) return;
    (void)::fsync(out.get());
}

}  // namespace fv::store
