/*
 * Fills a missing application folder from the earlier one, by rename if possible and file by file
 * otherwise. The existence checks come first, so a config file or folder already in place ends the
 * work before anything changes.
 */
#include "store/folder_takeover.hpp"

#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/sys_error.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace fv::store {
namespace {

constexpr std::string_view TARGET = "ferrovane_lib::config";

bool path_exists(const std::filesystem::path& path) {
    struct stat info {};
    // Any stat failure counts as missing, and so does a link whose target is gone, because stat
    // follows links.
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

void take_over_earlier_folder(const std::filesystem::path& config_file) {
    if (path_exists(config_file)) return;
    std::filesystem::path base = user_config_dir().value_or(".");
    std::filesystem::path earlier = base / LEGACY_FOLDER_NAME;
    std::filesystem::path ours = base / APP_FOLDER_NAME;
    if (!path_exists(earlier) || path_exists(ours)) return;
    if (::rename(earlier.c_str(), ours.c_str()) == 0) return;
    log(LogLevel::Warn, TARGET,
        "Failed to migrate config from Quarrymint to FerroVane, copying instead",
        {{"error", errno_text(errno)}});
    (void)create_private_dirs(ours);
    std::error_code ec;
    std::filesystem::directory_iterator it(earlier, ec);
    if (ec) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // Each entry has its own error code, so one file that can't be read or copied doesn't end
        // the loop.
        std::error_code entry_ec;
        // Only regular files (through links) are copied; a FIFO would block.
        if (!std::filesystem::is_regular_file(it->path(), entry_ec)) continue;
        std::filesystem::copy_file(it->path(), ours / it->path().filename(),
                                   std::filesystem::copy_options::overwrite_existing, entry_ec);
    }
}

}  // namespace fv::store
