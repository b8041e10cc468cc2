// The folder watch under a watcher: one inotify instance that follows a
// whole folder tree and reports each change with its path below the root.
#pragma once

#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <sys/inotify.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fv::triggers {

// One change as the kernel reported it: its inotify mask and the path of
// what changed, relative to the watched root ("" is the root itself).
struct FolderChange {
    std::uint32_t mask = 0;
    std::string path;
};

struct FolderWatchOptions {
    // Stands in for the system's limit of watches (tests): adding one more
    // fails as the kernel fails when fs.inotify.max_user_watches is reached.
    std::optional<std::size_t> max_watches;
};

// Created, deleted, moved in or out, content modified, attributes changed and
// closed after writing, plus the root's own deletion and move. Reading and
// opening are not reported.
inline constexpr std::uint32_t FOLDER_WATCH_MASK = IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                                   IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                                   IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// Watches every folder of the tree: folders created or moved in later are
// watched as soon as their event is read, folders moved out are dropped, and
// no symbolic link below the root is followed. A queue overflow reports one
// change of the root and re-reads the tree. Used by one thread at a time.
class FolderWatch {
public:
    // Watches `root` (a folder, or a single file) and everything below it.
    // Fails with "Failed to create watcher: {}" or "Failed to watch path: {}";
    // a failure part-way keeps no watch.
    static Result<FolderWatch> create(const std::string& root, FolderWatchOptions options = {});

    // Readable when changes wait to be read.
    int fd() const { return m_inotify.get(); }

    // Reads every change waiting now, without blocking, keeps the watches in
    // step with the tree, and hands each change to `on_change` in order.
    void drain(const std::function<void(const FolderChange&)>& on_change);

    std::size_t watch_count() const { return m_paths.size(); }
    // The watched folders, relative to the root, sorted (tests).
    std::vector<std::string> watched_paths() const;

private:
    FolderWatch(UniqueFd inotify, std::string root, FolderWatchOptions options)
        : m_inotify(std::move(inotify)), m_root(std::move(root)), m_options(options) {}

    enum class Depth { Root, Below };
    // Watches the folder at `path` and every folder below it. Folders that
    // vanish or cannot be read on the way are passed over; an error that
    // would leave the tree half watched (no watch left, no memory) is returned.
    Result<void> watch_tree(const std::string& path, Depth depth);
    Result<void> add_watch(const std::string& path, Depth depth);
    std::vector<int> watches_of_tree(const std::string& path) const;
    // Removes those of `wds` that are still at or below `path`.
    void drop_watches(const std::string& path, const std::vector<int>& wds);
    void rewatch_all();
    std::string full_path(const std::string& path) const;

    UniqueFd m_inotify;
    std::string m_root;
    FolderWatchOptions m_options;
    int m_root_wd = -1;
    std::map<int, std::string> m_paths;  // watch descriptor -> folder below the root
};

}  // namespace fv::triggers
