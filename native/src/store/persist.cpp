/*
 * Does the file work under the load-and-recover templates: whole-file text reads, the `.bak`
 * refresh, the one preserved copy of a damaged file, and the lock between processes. In
 * read_recover a text that parses goes on to refresh_backup, while one that cannot be read or
 * parsed goes to preserve_corrupt_once before the `.bak` is tried. The set of paths already
 * preserved is the only state kept between calls.
 */
#include "store/persist.hpp"

#include "util/time.hpp"
#include "util/utf8.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>

namespace fv::store {
namespace {

// No size limit of our own: a history at its caps is over 100 MB.
constexpr std::uint64_t NO_LIMIT = std::numeric_limits<std::uint64_t>::max();

// True when the regular file at `path` holds exactly `text`, compared in
// pieces without loading it whole.
bool file_equals(const std::filesystem::path& path, std::string_view text) {
    FileOps& ops = system_file_ops();
    auto file = open_regular_file(ops, path);
    // A different size settles the answer before any content is read.
    if (!file || static_cast<std::uint64_t>(file->info.st_size) != text.size()) return false;
    std::array<std::byte, 65536> buffer{};
    std::size_t offset = 0;
    for (;;) {
        auto got = read_some(ops, file->fd.get(), buffer);
        if (!got) return false;
        // A file that shrank after its size was taken ends here with `offset` short of the text,
        // so it counts as different.
        if (*got == 0) return offset == text.size();
        std::string_view piece(reinterpret_cast<const char*>(buffer.data()), *got);
        // The length test must come first: it catches a file that grew meanwhile and keeps
        // `offset` within the text, beyond which compare() would throw.
        if (offset + *got > text.size() || text.compare(offset, *got, piece) != 0) return false;
        offset += *got;
    }
}

}  // namespace

std::filesystem::path sibling(const std::filesystem::path& path, std::string_view suffix) {
    std::string name = path.filename().string();
    name += suffix;
    return path.parent_path() / name;
}

TextRead read_text_file(const std::filesystem::path& path) {
    auto text = read_file(system_file_ops(), path, NO_LIMIT);
    if (!text) {
        // Only NotFound may become Missing, since read_recover does not consult the `.bak` for a
        // missing file. Any other error has to be Failed to reach recovery.
        return {text.error().kind == ErrorKind::NotFound ? TextReadStatus::Missing
                                                         : TextReadStatus::Failed,
                {}};
    }
    if (!is_valid_utf8(*text)) return {TextReadStatus::Failed, {}};
    return {TextReadStatus::Ok, std::move(text).value()};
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

    // Held until the copy ends, so a second thread with the same damaged file waits for it.
    std::lock_guard lock(preserved_mutex);
    if (!preserved.insert(path).second) return;

    std::string stamp =
        format_time(std::chrono::system_clock::now(), "%Y%m%dT%H%M%SZ", TimeZone::Utc);
    std::filesystem::path target = sibling(path, ".corrupt-" + stamp);

    FileOps& ops = system_file_ops();
    auto source = open_regular_file(ops, path);
    if (!source) return;
    auto bytes =
        read_all(ops, source->fd.get(), NO_LIMIT, static_cast<std::uint64_t>(source->info.st_size));
    if (!bytes) return;
    // The mask drops the file type bits. open() reduces the mode by the umask, so fchmod then sets
    // the source's exact permissions.
    const mode_t mode = source->info.st_mode & 07777;
    UniqueFd out(ops.open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode));
    if (!out.valid()) return;
    (void)::fchmod(out.get(), mode);
    if (!write_all(ops, out.get(), *bytes)) return;
    (void)ops.fsync(out.get());
}

FileLock FileLock::acquire(const std::filesystem::path& lock_file) {
    // A flock belongs to the open file description, so without O_CLOEXEC a program started
    // meanwhile could inherit it and keep the lock held after this object is gone.
    UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return {};
    if (retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX); }) != 0) return {};
    return FileLock(std::move(fd));
}

}  // namespace fv::store
