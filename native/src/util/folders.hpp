// Folders below a root that we write into (a backup destination, a restore
// target), reached one folder at a time from the root without following a
// symbolic link, so nothing written below the root can land outside it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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
    // How many of the path's last components this call made: the folder
    // itself and the `made - 1` folders above it hold nothing from before.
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

// Whether the drive takes the relative paths `first` and `second` below the
// open folder `root` (plain names joined by "/", as many in each) for one
// entry, asked of the drive itself where their names differ: in the folder
// both reach, the second name must find the entry the first one names. Some
// drives fold case (FAT, exFAT, a case-folding folder; often only a drive
// mounted below `root`), each after its own table (exFAT keeps "ı" and "I"
// apart), and some give each spelling of one entry its own inode (exFAT
// through FUSE): an entry found under both names is one entry when the
// identities match or when the folder does not list the second name as it
// is. Where the names differ and the first's entry does not exist, false:
// nothing there can be overwritten. Links are never followed.
bool names_meet(FileOps& ops, int root, std::string_view first, std::string_view second);

// A hash of the relative path `relative` followed by `suffix` under which
// every two paths that a drive may take for one meet: each letter
// upper-cased (ASCII in place, other text by its simple Unicode mapping) and
// "ß" taken as "SS", as drives that fold by full case folding do. Paths of
// one hash may be one entry on a drive, or may not (and unrelated paths may
// share a hash by chance): names_meet decides.
std::uint64_t loose_name_hash(std::string_view relative, std::string_view suffix = {});

// Paths taken so far, by loose_name_hash, and which of them a new path may
// meet on a drive. One table for all (a file list seldom holds two paths of
// one hash); not thread-safe.
class LooseNames {
public:
    explicit LooseNames(std::size_t expected);

    // The indices taken so far under `hash`, in the order they were taken.
    std::vector<std::uint64_t> taken(std::uint64_t hash) const;
    void take(std::uint64_t hash, std::uint64_t index);

private:
    struct Slot {
        std::uint64_t hash = 0;  // 0: empty (a hash of 0 is kept as 1)
        std::uint64_t index = 0;
    };
    std::size_t find(std::uint64_t hash) const;

    std::vector<Slot> m_slots;  // open addressing; a power of two long
    std::size_t m_count = 0;    // slots in use, at most three in four
    // The later indices of hashes taken more than once.
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> m_more;
};

// The folders of one run (a backup's destination, a restore's target) that
// it has cleared of the temporaries an earlier, killed process left where the
// drive has no unnamed files. Each folder is cleared once, at the run's first
// visit, before the run makes a temporary in it; a folder the run made holds
// nothing to clear; and only temporaries left before the run began go
// (left_before), so neither this run's own nor another run's are touched.
// One thread at a time.
class StraySweep {
public:
    explicit StraySweep(WallTime run_began) : m_began(run_began) {}

    // The run reached the folder `relative` (as given to FolderTree::reach)
    // and is about to write into it.
    void visit(std::string_view relative, const ReachedFolder& reached);

private:
    WallTime m_began;
    std::unordered_set<std::string> m_visited;  // relative paths
};

}  // namespace fv
