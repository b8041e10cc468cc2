/*
 * Builds the per-user folders on one another, from the configuration directory down to the logs,
 * so a missing base makes the ones below it nullopt. join_inside checks an outside path by its
 * text alone and joins it component by component, and create_private_dirs makes missing folders
 * from the top down.
 */
#include "util/paths.hpp"

#include "util/sys_error.hpp"
#include "util/utf8.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fv {

std::optional<std::filesystem::path> user_config_dir() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        return std::filesystem::path(xdg);
    std::string home;
    if (const char* env_home = std::getenv("HOME"); env_home && env_home[0] != '\0') {
        home = env_home;
    } else {
        long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf may answer -1 when there is no fixed limit, and 16384 bytes are used then. The
        // entry's strings lie in `buffer`, so pw_dir is copied out before the buffer goes.
        std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
        passwd entry{};
        passwd* found = nullptr;
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
            found->pw_dir && found->pw_dir[0] != '\0')
            home = found->pw_dir;
    }
    if (home.empty() || home[0] != '/') return std::nullopt;
    return std::filesystem::path(home) / ".config";
}

std::optional<std::filesystem::path> app_dir() {
    auto base = user_config_dir();
    if (!base) return std::nullopt;
    return *base / APP_FOLDER_NAME;
}

std::optional<std::filesystem::path> logs_dir() {
    auto app = app_dir();
    if (!app) return std::nullopt;
    return *app / LOGS_FOLDER_NAME;
}

Result<std::filesystem::path> join_inside(const std::filesystem::path& root,
                                          const std::filesystem::path& relative) {
    const std::string& text = relative.native();
    if (text.empty()) return make_error("Path is empty", ErrorKind::InvalidInput);
    // A C string ends at its first NUL, so a system call would see a shorter path than the one
    // checked here.
    if (text.find('\0') != std::string::npos)
        return make_error("Path contains a NUL byte", ErrorKind::InvalidInput);
    if (text.front() == '/') {
        return make_error("Path must be relative: " + to_utf8_lossy(text), ErrorKind::InvalidInput);
    }
    std::filesystem::path joined = root;
    bool named_something = false;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        // Refused even where it seems to stay inside, as in "a/../b": if "a" is a link, ".." leads
        // elsewhere.
        if (part == "..") {
            return make_error("Path leaves its folder: " + to_utf8_lossy(text),
                              ErrorKind::InvalidInput);
        }
        // `part` holds no slash, so /= can only append; an absolute operand would replace `root`.
        // "a/./b//c" becomes root/a/b/c.
        joined /= std::filesystem::path(std::string(part));
        named_something = true;
    }
    if (!named_something) {
        return make_error("Path names no file: " + to_utf8_lossy(text), ErrorKind::InvalidInput);
    }
    return joined;
}

Result<void> create_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return ok();
    if (::mkdir(dir.c_str(), 0700) == 0) return ok();
    int error_number = errno;
    if (error_number == ENOENT) {
        std::filesystem::path parent = dir.parent_path();
        if (parent.empty() || parent == dir) return make_error(errno_text(ENOENT), ErrorKind::Io);
        // The parent is made by the same steps, so for "x/y/z" with only "x" present, y is made
        // first and then z.
        TRY(create_private_dirs(parent));
        if (::mkdir(dir.c_str(), 0700) == 0) return ok();
        error_number = errno;
    }
    if (error_number == EEXIST) {
        // Another process may have made the folder in the meantime. stat follows links, so a link
        // to a folder passes, while a plain file keeps the EEXIST error.
        struct stat info {};
        if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return ok();
    }
    return make_error(errno_text(error_number), ErrorKind::Io);
}

}  // namespace fv
