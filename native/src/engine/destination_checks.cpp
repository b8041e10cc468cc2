#include "engine/destination_checks.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "util/log.hpp"
#include "util/sys_error.hpp"
#include "util/utf8.hpp"

namespace fv::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG_TARGET = "ferrovane_lib::backup";

// The texts of a destination root that cannot be created.
std::string destination_creation_message(const std::string& root, const std::error_code& error) {
    const int err = error.value();
    if (err == EACCES || err == EPERM)
        return "Permission denied creating backup folder at:\n" + root +
               "\n\nCheck that you have write access to this location.";
    if (err == ENOENT)
        return "Backup drive not available at:\n" + root +
               "\n\nPlease connect the drive and try again.";
    return "Could not create backup folder at:\n" + root + "\n\nError: " + errno_text(err);
}

// Whether the folder `destination` is `source` itself or a folder above it
// (by identity, so links and other spellings of a path count): the copies
// would then land on the source's own files, or on its parent's.
enum class Containment { Apart, Same, Above };
Containment destination_containment(const std::string& destination, const std::string& source) {
    struct stat dst {};
    if (::stat(destination.c_str(), &dst) != 0) return Containment::Apart;
    // The folders above the source as named and, where links lead elsewhere,
    // as they are on the drive.
    std::error_code ec;
    fs::path named = fs::absolute(source, ec).lexically_normal();
    if (!named.has_filename() && named.has_relative_path()) named = named.parent_path();
    const fs::path real = fs::canonical(source, ec);
    std::vector<fs::path> starts{named};
    if (real != named) starts.push_back(real);
    for (const fs::path& start : starts) {
        if (start.empty()) continue;
        fs::path folder = start;
        for (bool first = true;; first = false) {
            struct stat st {};
            if (::stat(folder.c_str(), &st) == 0 && st.st_dev == dst.st_dev &&
                st.st_ino == dst.st_ino)
                return first ? Containment::Same : Containment::Above;
            if (!folder.has_relative_path()) break;
            folder = folder.parent_path();
        }
    }
    return Containment::Apart;
}

std::string drive_not_available(const std::string& drive) {
    return "Destination drive " + drive +
           " is not available.\n\nPlease connect the backup drive and try again.";
}

}  // namespace

std::optional<std::string> check_destination(const std::string& destination,
                                             const std::string& source,
                                             const Result<MountTables>& mounts) {
    const fs::path root(destination);
    if (auto first = root.begin(); first != root.end()) {
        std::error_code ec;
        if (!fs::exists(*first, ec)) return drive_not_available(path_to_text(*first));
    }
    // An unplugged drive leaves its folder behind on the disk below, or
    // none, which the creation below would make: the copies would then fill
    // that disk and the run would report success.
    if (!mounts)
        log(LogLevel::Warn, LOG_TARGET, "Could not check that the backup drive is connected",
            {{"destination", destination}, {"error", mounts.error().message}});
    else if (auto drive = missing_drive(destination, *mounts))
        return drive_not_available(*drive);
    // Checked before anything is made: a missing destination contains nothing.
    switch (destination_containment(destination, source)) {
        case Containment::Same:
            // Copying a folder onto itself would put compressed copies, kept
            // versions and the manifest among the user's own files.
            return std::string("Source and destination cannot be the same folder");
        case Containment::Above:
            return "Destination folder contains the source folder:\n" + destination +
                   "\n\nChoose a destination outside " + source + " and the folders above it.";
        case Containment::Apart:
            break;
    }
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return destination_creation_message(destination, ec);
    return std::nullopt;
}

}  // namespace fv::engine
