#include "engine/versioning.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <optional>
#include <system_error>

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

std::string io_text(const std::error_code& ec) {
    return errno_text(ec.value());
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

Result<void> save_file_version(const fs::path& destination_file, const fs::path& destination_root,
                               std::uint32_t max_versions,
                               std::chrono::system_clock::time_point now) {
    struct stat st {};
    if (::stat(destination_file.c_str(), &st) != 0) return ok();

    const auto relative = strip_prefix(destination_file, destination_root);
    if (!relative || relative->empty())
        return make_error("Failed to save version: not inside the destination folder",
                          ErrorKind::InvalidInput);
    const fs::path version_folder =
        destination_root / VERSIONS_FOLDER_NAME / relative->parent_path();

    // Versions are written only into real folders of the destination: a
    // link there (".versions" or a folder below it) could lead anywhere, and
    // list_versions, which never follows links, would not show what went
    // through it.
    fs::path folder = destination_root / VERSIONS_FOLDER_NAME;
    const fs::path below = relative->parent_path();
    for (auto part = below.begin();; ++part) {
        struct stat link {};
        if (::lstat(folder.c_str(), &link) != 0) break;  // made below
        if (S_ISLNK(link.st_mode))
            return make_error("Failed to create versions directory: " + errno_text(ELOOP),
                              ErrorKind::Io);
        if (part == below.end()) break;
        folder /= *part;
    }
    std::error_code ec;
    fs::create_directories(version_folder, ec);
    if (ec) return make_error("Failed to create versions directory: " + io_text(ec), ErrorKind::Io);

    const std::string file_name = relative->filename().native();
    const fs::path version_path = version_folder / (file_name + "." + version_stamp(now));
    fs::copy_file(destination_file, version_path, fs::copy_options::overwrite_existing, ec);
    if (ec) return make_error("Failed to save version: " + io_text(ec), ErrorKind::Io);

    return cleanup_file_versions(version_folder, file_name, max_versions);
}

Result<void> cleanup_file_versions(const fs::path& version_folder, std::string_view file_name,
                                   std::uint32_t max_versions) {
    std::error_code ec;
    fs::directory_iterator it(version_folder, ec);
    if (ec) return make_error(io_text(ec), ErrorKind::Io);

    std::vector<std::string> versions;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().native();
        if (is_version_of(name, file_name)) versions.push_back(std::move(name));
    }
    if (versions.size() <= max_versions) return ok();
    std::sort(versions.begin(), versions.end());
    const std::size_t excess = versions.size() - max_versions;
    for (std::size_t i = 0; i < excess; ++i) {
        std::error_code ignored;
        fs::remove(version_folder / versions[i], ignored);
    }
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
