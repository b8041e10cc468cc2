#include "engine/drive_presence.hpp"

#include <mntent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "util/sys_error.hpp"

namespace fv::engine {
namespace {

namespace fs = std::filesystem;

// "/a/b/" and "/a/./c/../b" both as "/a/b".
fs::path normal_folder(std::string_view path) {
    fs::path normal = fs::path(path).lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// Whether `path` is `folder` or lies below it, component by component (so
// "/media/u/DRIVE2" is not below "/media/u/DRIVE").
bool at_or_below(const fs::path& path, const fs::path& folder) {
    return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first ==
           folder.end();
}

std::size_t depth(const fs::path& path) {
    return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

// A folder the desktop mounts a drive on: /media/USER/NAME or
// /run/media/USER/NAME, in `parent` (/media or /run/media).
struct DesktopDrive {
    fs::path parent;
    fs::path folder;
};

// The desktop's drive folder that holds `destination`, if one does.
std::optional<DesktopDrive> desktop_drive(const fs::path& destination) {
    std::vector<fs::path> parts(destination.begin(), destination.end());
    std::size_t parent = 0;
    if (parts.size() >= 4 && parts[1] == "media")
        parent = 1;
    else if (parts.size() >= 5 && parts[1] == "run" && parts[2] == "media")
        parent = 2;
    else
        return std::nullopt;
    DesktopDrive drive;
    for (std::size_t i = 0; i <= parent; ++i) drive.parent /= parts[i];
    drive.folder = drive.parent / parts[parent + 1] / parts[parent + 2];
    return drive;
}

struct CloseMountTable {
    void operator()(FILE* file) const { ::endmntent(file); }
};

// The mount points of a table in the mntent format, each with its type.
Result<std::vector<std::pair<std::string, std::string>>> read_table(const char* path) {
    std::unique_ptr<FILE, CloseMountTable> file(::setmntent(path, "re"));
    if (!file) return io_error(errno).prefixed(std::string("Could not read ") + path + ": ");
    // Room for the longest mount point (PATH_MAX) even when its every
    // character is escaped, plus the rest of the line.
    std::vector<char> buffer(64 * 1024);
    std::vector<std::pair<std::string, std::string>> entries;
    mntent entry{};
    while (::getmntent_r(file.get(), &entry, buffer.data(), static_cast<int>(buffer.size())))
        entries.emplace_back(entry.mnt_dir, entry.mnt_type);
    return entries;
}

}  // namespace

std::optional<std::string> missing_drive(std::string_view destination, const MountTables& tables) {
    const fs::path target = normal_folder(destination);
    if (!target.is_absolute()) return std::nullopt;

    // The mount the destination's folder is on now: the deepest one above it.
    std::optional<fs::path> on;
    for (const std::string& point : tables.mounted) {
        fs::path folder = normal_folder(point);
        if (at_or_below(target, folder) && (!on || depth(folder) > depth(*on)))
            on = std::move(folder);
    }
    auto mounted_below = [&](const fs::path& folder) {
        return on && at_or_below(*on, folder) && depth(*on) > depth(folder);
    };

    // Of the drives that are not there, the outermost: until it is plugged
    // in, the destination lies on the disk below it.
    std::optional<fs::path> missing;
    // Any mount in /media will do, not only one on the drive's own folder:
    // drives mounted right in it (/media/LABEL, by hand or by fstab) hold
    // folders that look like a user's drive folder.
    if (auto drive = desktop_drive(target); drive && !mounted_below(drive->parent))
        missing = std::move(drive->folder);
    for (const std::string& point : tables.fstab) {
        fs::path folder = normal_folder(point);
        if (!folder.is_absolute() || !at_or_below(target, folder)) continue;
        const bool there = on && at_or_below(*on, folder);
        if (!there && (!missing || depth(folder) < depth(*missing))) missing = std::move(folder);
    }
    if (!missing) return std::nullopt;
    return missing->string();
}

Result<MountTables> read_mount_tables(const char* mounts, const char* fstab) {
    MountTables tables;
    auto mounted = read_table(mounts);
    if (!mounted) return mounted.error();
    for (auto& [point, type] : *mounted) tables.mounted.push_back(std::move(point));
    // Swap areas and the like name no folder: "none", "swap" or nothing.
    if (auto named = read_table(fstab))
        for (auto& [point, type] : *named)
            if (point.starts_with('/') && type != "swap") tables.fstab.push_back(std::move(point));
    return tables;
}

}  // namespace fv::engine
