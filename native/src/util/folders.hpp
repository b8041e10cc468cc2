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
    // The folder did not exist before this call (it, or one above it, was
    // made by it), so it holds nothing yet.
    bool created = false;
};

// A root folder and the folders below it. The root itself is opened as the
// user named it (a link there is the user's choice); below it every folder is
// opened with O_NOFOLLOW | O_DIRECTORY relative to the one above, so a
// symbolic link anywhere on the way is refused: the error names the link
// ("<path> is a symbolic link", errno ELOOP). The folders of the last path
// reached stay open, so a walk in folder order opens each folder once.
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

    // Opens (or makes, then opens) `name` in the open folder `parent`.
    Result<ReachedFolder> step(int parent, const std::string& name,
                               const std::filesystem::path& shown, MissingFolders missing,
                               mode_t mode);

    FileOps* m_ops;
    std::filesystem::path m_root;
    SharedFolder m_root_fd;
    // The components of the last path reached and their open folders.
    std::vector<std::pair<std::string, SharedFolder>> m_chain;
};

// Whether the file system of the open folder `folder` folds case (FAT,
// exFAT, a case-folding folder): "A.txt" and "a.txt" are then one file, even
// where the drive gives each spelling its own inode. Looks up `known_name`
// (a file usually there, such as a manifest) with its case swapped; when
// `known_name` is not there, creates a probe file of TempFile's temporary
// naming, looks it up the same way and removes it. False when it cannot
// tell.
bool folds_case(FileOps& ops, int folder, std::string_view known_name);

}  // namespace fv
