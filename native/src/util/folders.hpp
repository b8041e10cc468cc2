// Folders below a root that we write into (a backup destination, a restore
// target), reached one folder at a time from the root without following a
// symbolic link, so nothing written below the root can land outside it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "util/file_ops.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace fv {

// An open folder, shared by the thread that reached it and the threads that
// write into it (a backup's copy workers, a restore's threads); it closes
// when the last holder lets go.
using SharedFolder = std::shared_ptr<const UniqueFd>;

enum class MissingFolders { Fail, Create };

struct ReachedFolder {
    SharedFolder folder;
    // How many of the path's last components this call made: when any, the
    // folder itself and the `made - 1` folders above it hold nothing from
    // before.
    std::size_t made = 0;
};

// A root folder and the folders below it. The root itself is opened as the
// user named it (a link there is the user's choice); below it every folder is
// opened with O_NOFOLLOW | O_DIRECTORY relative to the one above, so a
// symbolic link anywhere on the way is refused: the error names the link
// ("<path> is a symbolic link", errno ELOOP). The deepest folders of the last
// path reached (at most MAX_OPEN_CHAIN) stay open, so a walk in folder order
// opens each folder once and a deep tree holds no more descriptors.
// One thread uses a FolderTree at a time; the folders it hands out may be
// used by any thread.
class FolderTree {
public:
    // Opens `root`, which must be a folder.
    static Result<FolderTree> open(FileOps& ops, const std::filesystem::path& root);

    const std::filesystem::path& root() const { return m_root; }
    int root_fd() const { return m_root_fd->get(); }

    // The folder `relative` below the root (a path of plain names, as
    // join_inside leaves it; empty: the root). Missing folders are made with
    // `mode` (less the umask) when asked, else they are kind NotFound. A name
    // on the way that is not a folder fails with ENOTDIR, a link with ELOOP.
    Result<ReachedFolder> reach(const std::filesystem::path& relative, MissingFolders missing,
                                mode_t mode = 0777);

private:
    FolderTree(FileOps& ops, std::filesystem::path root, SharedFolder root_fd)
        : m_ops(&ops), m_root(std::move(root)), m_root_fd(std::move(root_fd)) {}

    static constexpr std::size_t MAX_OPEN_CHAIN = 8;

    // Opens the last folder of m_chain again when it was let go, from the
    // root down (each folder tested again as it is opened).
    Result<void> reopen_last();
    // Opens (or makes, then opens) `name` in the open folder `parent`.
    Result<ReachedFolder> step(int parent, const std::string& name,
                               const std::filesystem::path& shown, MissingFolders missing,
                               mode_t mode);

    FileOps* m_ops;
    std::filesystem::path m_root;
    SharedFolder m_root_fd;
    // The components of the last path reached and their open folders (the
    // shallower ones let go: null).
    std::vector<std::pair<std::string, SharedFolder>> m_chain;
};

}  // namespace fv
