// Names that a drive may take for one entry: drives that fold case (FAT,
// exFAT, a case-folding folder) each fold after a table of their own, so a
// run brings together, by a loose key, the paths that may meet and asks the
// drive itself about those.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/file_ops.hpp"

namespace fv {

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
    struct Bucket {
        std::uint64_t hash = 0;  // 0: empty (a hash of 0 is kept as 1)
        std::uint64_t index = 0;
    };
    std::size_t find(std::uint64_t hash) const;

    std::vector<Bucket> m_slots;  // open addressing; a power of two long
    std::size_t m_count = 0;      // slots in use, at most three in four
    // The later indices of hashes taken more than once.
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> m_more;
};

}  // namespace fv
