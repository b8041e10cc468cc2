// The copy targets of one backup run: which file of the run keeps a target
// that two files would share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/copy.hpp"
#include "engine/scan.hpp"
#include "util/loose_names.hpp"

namespace fv::engine {

// The copy targets of one run, each claimed by the first file of the run's
// list that reaches it, whether that file is then copied or not: two source
// files that share one copy always leave the copy to the same one of them,
// run after run, and the other is refused. Two files share a copy when
// their targets are the same ("a.txt" compressed and a source "a.txt.zst"),
// or when the drive takes their names for one ("A.txt" and "a.txt" on a
// drive that folds case, which may be a drive mounted in any folder of the
// destination): targets that may meet so are twins, and the run asks the
// drive about them once the earlier one's copy is in place. Run thread only.
class TargetClaims {
public:
    TargetClaims(bool compression, bool encryption, std::size_t files)
        : m_compression(compression), m_encryption(encryption), m_kept(files) {}

    // The target of `file` relative to the destination root: its relative
    // path with ".zst" and ".enc" as its copy's kind asks.
    std::string target(const SourceFile& file) const {
        return std::string(file.relative_path) + std::string(suffix(file));
    }

    struct Claim {
        bool taken = false;  // an earlier file claimed exactly this target
        // The earlier files (by index) whose targets the drive may take for
        // this one; they kept theirs.
        std::vector<std::uint64_t> twins;
        std::uint64_t loose = 0;
    };

    Claim claim(const SourceFile& file) {
        Claim claim;
        if ((m_compression || m_encryption) && !m_claimed.insert(target(file)).second) {
            claim.taken = true;
            return claim;
        }
        claim.loose = loose_name_hash(file.relative_path, suffix(file));
        claim.twins = m_kept.taken(claim.loose);
        return claim;
    }

    // The file `index` keeps its target: later twins ask the drive about it.
    void keep(const Claim& claim, std::uint64_t index) { m_kept.take(claim.loose, index); }

    // Whether the copy of `file` is a plain one, at its own relative path.
    bool plain(const SourceFile& file) const { return suffix(file).empty(); }

private:
    std::string_view suffix(const SourceFile& file) const {
        const bool compressed =
            m_compression && !has_compressed_extension(last_component(file.full_path));
        if (compressed && m_encryption) return ".zst.enc";
        if (compressed) return ".zst";
        if (m_encryption) return ".enc";
        return {};
    }

    bool m_compression, m_encryption;
    std::unordered_set<std::string> m_claimed;
    LooseNames m_kept;  // the files that kept their targets
};

}  // namespace fv::engine
