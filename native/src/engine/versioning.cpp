#include "engine/versioning.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <optional>
#include <system_error>

#include "util/folders.hpp"
#include "util/sys_error.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;

namespace fv::engine {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// "YYYY-MM-DD_HHMMSS"
bool is_stamp(std::string_view s) {
    if (s.size() != VERSION_STAMP_LENGTH) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool ok = (i == 4 || i == 7) ? c == '-' : (i == 10 ? c == '_' : is_digit(c));
        if (!ok) return false;
    }
    return true;
}

// `path` without the leading components of `prefix`, compared component by
// component; nothing when `prefix` is not a leading part of it.
std::optional<fs::path> strip_prefix(const fs::path& path, const fs::path& prefix) {
    auto it = path.begin();
    for (const auto& part : prefix) {
        // A trailing separator shows up as an empty last component.
        if (part.empty()) continue;
        if (it == path.end() || *it != part) return std::nullopt;
        ++it;
    }
    fs::path rest;
    for (; it != path.end(); ++it)
        if (!it->empty()) rest /= *it;
    return rest;
}

// The versions of `file_name` in the open version folder `folder`, sorted by
// name (oldest first); the listing's errno when it cannot be read.
Result<std::vector<std::string>> versions_in(int folder, std::string_view file_name) {
    FolderListing dir = list_folder(folder);
    if (!dir) return make_error(errno_text(errno), ErrorKind::Io);
    std::vector<std::string> versions;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (is_version_of(entry->d_name, file_name)) versions.emplace_back(entry->d_name);
    }
    std::sort(versions.begin(), versions.end());
    return versions;
}

// Removes the first (oldest) of `versions` until at most `max_versions`
// remain, ignoring failures.
void prune(int folder, const std::vector<std::string>& versions, std::uint32_t max_versions) {
    if (versions.size() <= max_versions) return;
    const std::size_t excess = versions.size() - max_versions;
    for (std::size_t i = 0; i < excess; ++i) (void)::unlinkat(folder, versions[i].c_str(), 0);
}

// Whether the two open files hold the same bytes from where they stand,
// read a piece at a time.
bool same_bytes(FileOps& ops, int a, int b) {
    constexpr std::size_t PIECE = 64 * 1024;
    std::vector<std::byte> left(PIECE), right(PIECE);
    for (;;) {
        auto got = read_full(ops, a, left);
        auto other = read_full(ops, b, right);
        if (!got || !other || *got != *other) return false;
        if (*got == 0) return true;
        if (std::memcmp(left.data(), right.data(), *got) != 0) return false;
    }
}

// Whether the version `version` in `folder` is the copy open as `copy`
// (status `st`) again: the same size and modification time (a version keeps
// its copy's), then the same bytes. A run killed after it kept a version
// but before the copy was replaced would otherwise keep the same copy again
// on the next run, pushing an older, different version out.
bool repeats(FileOps& ops, int folder, const std::string& version, int copy,
             const struct stat& st) {
    struct stat kept {};
    if (::fstatat(folder, version.c_str(), &kept, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(kept.st_mode) || kept.st_size != st.st_size ||
        kept.st_mtim.tv_sec != st.st_mtim.tv_sec || kept.st_mtim.tv_nsec != st.st_mtim.tv_nsec)
        return false;
    UniqueFd in(
        ops.openat(folder, version.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0));
    if (!in.valid()) return false;
    const bool same = same_bytes(ops, copy, in.get());
    (void)::lseek(copy, 0, SEEK_SET);
    return same;
}

}  // namespace

std::string version_stamp(std::chrono::system_clock::time_point time) {
    return format_time(time, "%Y-%m-%d_%H%M%S", TimeZone::Utc);
}

bool is_version_of(std::string_view entry_name, std::string_view file_name) {
    return entry_name.size() == file_name.size() + 1 + VERSION_STAMP_LENGTH &&
           entry_name.starts_with(file_name) && entry_name[file_name.size()] == '.' &&
           is_stamp(entry_name.substr(file_name.size() + 1));
}

bool is_version_name(std::string_view entry_name) {
    return entry_name.size() > 1 + VERSION_STAMP_LENGTH &&
           entry_name[entry_name.size() - VERSION_STAMP_LENGTH - 1] == '.' &&
           is_stamp(entry_name.substr(entry_name.size() - VERSION_STAMP_LENGTH));
}

Result<void> save_file_version(const fs::path& destination_file, const fs::path& destination_root,
                               std::uint32_t max_versions,
                               std::chrono::system_clock::time_point now) {
    const auto relative = strip_prefix(destination_file, destination_root);
    if (!relative || relative->empty())
        return make_error("Failed to save version: not inside the destination folder",
                          ErrorKind::InvalidInput);
    FileOps& ops = system_file_ops();
    auto tree = FolderTree::open(ops, destination_root);
    if (!tree) return ok();  // no root: no file to keep
    auto file_folder = tree->reach(relative->parent_path(), MissingFolders::Fail);
    if (!file_folder) return ok();
    const std::string name = relative->filename().native();
    struct stat st {};
    if (::fstatat(file_folder->folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
        return ok();

    auto version_folder = tree->reach(fs::path(VERSIONS_FOLDER_NAME) / relative->parent_path(),
                                      MissingFolders::Create);
    if (!version_folder)
        return make_error("Failed to create versions directory: " + version_folder.error().message,
                          ErrorKind::Io);
    return save_file_version_at(ops, file_folder->folder->get(), name,
                                version_folder->folder->get(), max_versions, now);
}

Result<void> save_file_version_at(FileOps& ops, int file_folder, const std::string& name,
                                  int version_folder, std::uint32_t max_versions,
                                  std::chrono::system_clock::time_point now) {
    auto failed = [](int err) {
        return make_error("Failed to save version: " + errno_text(err), ErrorKind::Io);
    };
    UniqueFd in(
        ops.openat(file_folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0));
    if (!in.valid()) return errno == ENOENT || errno == ELOOP ? ok() : failed(errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return failed(errno);
    if (!S_ISREG(st.st_mode)) return ok();
    (void)::fcntl(in.get(), F_SETFL, 0);

    // Listed once, before the save: the pruning below works on this list.
    auto versions = versions_in(version_folder, name);
    if (versions && !versions->empty() &&
        repeats(ops, version_folder, versions->back(), in.get(), st))
        return ok();

    const mode_t mode = st.st_mode & 07777;
    auto temp = TempFile::create_in(ops, version_folder, mode);
    if (!temp) return failed(temp.error().error_number);
    (void)::fchmod(temp->fd(), mode);
    if (auto copied = copy_contents(ops, in.get(), temp->fd()); !copied)
        return failed(copied.error().error_number);
    // The version keeps its copy's modification time: it tells when that
    // content was backed up, and lets the next save see a repeat cheaply.
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    (void)::futimens(temp->fd(), times);
    const std::string version_name = name + "." + version_stamp(now);
    if (auto committed = temp->commit_at(version_folder, version_name.c_str()); !committed)
        return failed(committed.error().error_number);
    if (!versions) return versions.error();
    // A version of the same second was replaced, not added.
    if (!std::binary_search(versions->begin(), versions->end(), version_name)) {
        versions->insert(std::upper_bound(versions->begin(), versions->end(), version_name),
                         version_name);
    }
    prune(version_folder, *versions, max_versions);
    return ok();
}

Result<void> cleanup_file_versions(const fs::path& version_folder, std::string_view file_name,
                                   std::uint32_t max_versions) {
    UniqueFd folder(::open(version_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return make_error(errno_text(errno), ErrorKind::Io);
    auto versions = TRY(versions_in(folder.get(), file_name));
    prune(folder.get(), versions, max_versions);
    return ok();
}

void collect_versions(const fs::path& folder, const fs::path& base, std::vector<std::string>& out) {
    // An explicit stack: a deep versions tree must not exhaust the call stack.
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
        const fs::path current = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(current, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code type_ec;
            const fs::file_status status = it->symlink_status(type_ec);
            if (type_ec) continue;
            if (fs::is_directory(status)) {
                pending.push_back(it->path());
                continue;
            }
            if (!is_version_name(it->path().filename().native())) continue;
            if (auto relative = strip_prefix(it->path(), base))
                out.push_back(path_to_text(*relative));
        }
    }
}

std::vector<std::string> list_versions(const fs::path& destination_root) {
    const fs::path root = destination_root / VERSIONS_FOLDER_NAME;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root, ec))) return {};
    std::vector<std::string> out;
    collect_versions(root, root, out);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace fv::engine
