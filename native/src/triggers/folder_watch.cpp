#include "triggers/folder_watch.hpp"

#include "util/sys_error.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

namespace fv::triggers {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

std::string join(const std::string& folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path += folder;
    path += '/';
    path += name;
    return path;
}

bool is_below(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Errors of a folder below the root that mean it is gone, was replaced by
// something else, or cannot be entered: that folder is passed over.
bool passes_over(int error) {
    return error == ENOENT || error == ENOTDIR || error == EACCES || error == EPERM ||
           error == ELOOP;
}

// The names of the folders directly inside `dir`, symbolic links excluded.
std::vector<std::string> subfolders(const std::string& dir_path, bool follow) {
    std::vector<std::string> names;
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    int fd = ::open(dir_path.c_str(), flags);
    if (fd < 0) return names;
    DirPtr dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return names;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            is_dir = ::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISDIR(st.st_mode);
        }
        if (is_dir) names.emplace_back(name);
    }
    return names;
}

}  // namespace

Result<FolderWatch> FolderWatch::create(const std::string& root, FolderWatchOptions options) {
    UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify.valid())
        return make_error("Failed to create watcher: " + errno_text(errno), ErrorKind::Io);
    std::string trimmed = root;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    FolderWatch watch(std::move(inotify), std::move(trimmed), options);
    // On failure `watch` closes its descriptor, which removes every watch.
    TRY(watch.watch_tree("", Depth::Root));
    return watch;
}

std::string FolderWatch::full_path(const std::string& path) const {
    return path.empty() ? m_root : m_root + "/" + path;
}

Result<void> FolderWatch::add_watch(const std::string& path, Depth depth) {
    std::uint32_t mask = FOLDER_WATCH_MASK;
    if (depth == Depth::Below) mask |= IN_ONLYDIR | IN_DONT_FOLLOW;
    const std::string full = full_path(path);
    int wd = ::inotify_add_watch(m_inotify.get(), full.c_str(), mask);
    int error = errno;
    // A folder already watched (moved inside the tree) keeps its descriptor.
    if (wd >= 0 && !m_paths.contains(wd) && m_options.max_watches &&
        m_paths.size() >= *m_options.max_watches) {
        ::inotify_rm_watch(m_inotify.get(), wd);
        wd = -1;
        error = ENOSPC;
    }
    if (wd < 0) {
        std::string cause = error == ENOSPC
                                ? "OS file watch limit reached (fs.inotify.max_user_watches)"
                                : errno_text(error);
        return make_error("Failed to watch path: " + cause + ": " + full,
                          passes_over(error) ? ErrorKind::NotFound : ErrorKind::Io);
    }
    m_paths[wd] = path;
    if (depth == Depth::Root) m_root_wd = wd;
    return ok();
}

Result<void> FolderWatch::watch_tree(const std::string& path, Depth depth) {
    // Each folder is watched before it is listed, so an entry created while
    // it is listed is either listed or reported.
    std::vector<std::pair<std::string, Depth>> pending{{path, depth}};
    while (!pending.empty()) {
        auto [folder, folder_depth] = std::move(pending.back());
        pending.pop_back();
        if (auto added = add_watch(folder, folder_depth); !added) {
            if (folder_depth == Depth::Root || added.error().kind != ErrorKind::NotFound)
                return added;
            continue;
        }
        for (auto& name : subfolders(full_path(folder), folder_depth == Depth::Root))
            pending.emplace_back(join(folder, name), Depth::Below);
    }
    return ok();
}

std::vector<int> FolderWatch::watches_of_tree(const std::string& path) const {
    std::vector<int> wds;
    for (const auto& [wd, watched] : m_paths) {
        if (watched == path || is_below(watched, path)) wds.push_back(wd);
    }
    return wds;
}

void FolderWatch::drop_watches(const std::string& path, const std::vector<int>& wds) {
    for (int wd : wds) {
        auto it = m_paths.find(wd);
        // A folder that came back into the tree under another path stays.
        if (it == m_paths.end() || (it->second != path && !is_below(it->second, path))) continue;
        ::inotify_rm_watch(m_inotify.get(), wd);
        m_paths.erase(it);
    }
}

void FolderWatch::rewatch_all() {
    // Watching an inode again returns its descriptor, so the watches that
    // still hold are kept; the ones the new walk did not reach are removed.
    auto before = std::move(m_paths);
    m_paths.clear();
    m_root_wd = -1;
    (void)watch_tree("", Depth::Root);
    for (const auto& [wd, path] : before) {
        if (!m_paths.contains(wd)) ::inotify_rm_watch(m_inotify.get(), wd);
    }
}

void FolderWatch::drain(const std::function<void(const FolderChange&)>& on_change) {
    alignas(inotify_event) char buffer[64 * 1024];
    // Folders moved away (their path and watches), by the move's cookie,
    // until their arrival inside the tree is read; the ones that never
    // arrive left the tree.
    std::map<std::uint32_t, std::pair<std::string, std::vector<int>>> moved_away;
    for (;;) {
        ssize_t length = ::read(m_inotify.get(), buffer, sizeof buffer);
        if (length < 0 && errno == EINTR) continue;
        if (length <= 0) break;  // EAGAIN: nothing more waits
        for (std::size_t offset = 0; offset < static_cast<std::size_t>(length);) {
            inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            const char* name_start = buffer + offset + sizeof event;
            offset += sizeof event + event.len;

            if (event.mask & IN_Q_OVERFLOW) {
                // Changes were lost: count one change of the root and look
                // at the tree again for folders whose creation was lost too.
                on_change({event.mask, ""});
                rewatch_all();
                continue;
            }
            auto it = m_paths.find(event.wd);
            if (it == m_paths.end()) continue;  // a watch already dropped
            if (event.mask & IN_IGNORED) {
                if (event.wd == m_root_wd) m_root_wd = -1;
                m_paths.erase(it);
                continue;
            }
            // A folder's own deletion or move is also reported by its parent,
            // except for the root's.
            if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && event.wd != m_root_wd) continue;

            std::string_view name(name_start,
                                  event.len == 0 ? 0 : ::strnlen(name_start, event.len));
            std::string path = name.empty() ? it->second : join(it->second, name);
            if (event.mask & IN_ISDIR) {
                if (event.mask & IN_CREATE) {
                    (void)watch_tree(path, Depth::Below);
                } else if (event.mask & IN_MOVED_FROM) {
                    moved_away[event.cookie] = {path, watches_of_tree(path)};
                } else if (event.mask & IN_MOVED_TO) {
                    moved_away.erase(event.cookie);
                    // Re-watching a folder moved inside the tree keeps its
                    // descriptors and records their new paths.
                    (void)watch_tree(path, Depth::Below);
                }
            }
            on_change({event.mask, std::move(path)});
        }
    }
    for (const auto& [cookie, gone] : moved_away) drop_watches(gone.first, gone.second);
}

std::vector<std::string> FolderWatch::watched_paths() const {
    std::vector<std::string> paths;
    paths.reserve(m_paths.size());
    for (const auto& [wd, path] : m_paths) paths.push_back(path);
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace fv::triggers
