#include "engine/copy.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "util/log.hpp"
#include "util/sys_error.hpp"
#include "util/utf8.hpp"

namespace fv::engine {
namespace {

constexpr std::string_view LOG_TARGET = "ferrovane_lib::backup";

// Orders modification times at full precision.
bool later_than(const struct timespec& a, const struct timespec& b) {
    if (a.tv_sec != b.tv_sec) return a.tv_sec > b.tv_sec;
    return a.tv_nsec > b.tv_nsec;
}

}  // namespace

std::optional<ManifestEntry> get_file_meta(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    ManifestEntry entry;
    entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    return entry;
}

bool needs_copy(const std::filesystem::path& source, const std::filesystem::path& destination) {
    struct stat dst {};
    if (::stat(destination.c_str(), &dst) != 0) return true;
    struct stat src {};
    if (::stat(source.c_str(), &src) != 0) {
        int err = errno;
        log(LogLevel::Warn, LOG_TARGET, "Failed to read source metadata, assuming copy needed",
            {{"path", path_to_text(source)}, {"error", errno_text(err)}});
        return true;
    }
    if (src.st_size != dst.st_size) return true;
    return later_than(src.st_mtim, dst.st_mtim);
}

}  // namespace fv::engine
