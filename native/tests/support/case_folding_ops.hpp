// A drive that folds case, as the file layer's seam sees it: names are looked
// up as FAT does (ASCII letters without regard to case), in every folder or
// only below one (a drive mounted inside another).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/file_ops.hpp"
#include "util/unique_fd.hpp"

namespace fv::test {

// A name that is not there finds the entry whose name differs from it only
// in the case of ASCII letters; creating a file never folds (tests look at
// what the code under test asked). Safe from several threads.
class CaseFoldingOps final : public FileOps {
public:
    // Only folders at or below this one fold; empty: every folder.
    std::filesystem::path below;

    int openat(int folder, const char* path, int flags, mode_t mode) override {
        const int fd = FileOps::openat(folder, path, flags, mode);
        if (fd >= 0 || errno != ENOENT || (flags & O_CREAT) || std::strchr(path, '/') ||
            !folds(folder))
            return fd;
        const std::string wanted = folded(path);
        UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* dir = listing.valid() ? ::fdopendir(listing.release()) : nullptr;
        std::string match;
        while (const dirent* entry = dir ? ::readdir(dir) : nullptr)
            if (folded(entry->d_name) == wanted) match = entry->d_name;
        if (dir) ::closedir(dir);
        if (match.empty()) {
            errno = ENOENT;
            return -1;
        }
        return FileOps::openat(folder, match.c_str(), flags, mode);
    }

private:
    static std::string folded(std::string_view name) {
        std::string out(name);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }

    bool folds(int folder) const {
        if (below.empty()) return true;
        char target[PATH_MAX] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(folder);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) return false;
        const std::string path(target, static_cast<std::size_t>(n));
        const std::string& top = below.native();
        return path == top || path.starts_with(top + "/");
    }
};

}  // namespace fv::test
