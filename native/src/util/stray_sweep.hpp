// The sweep of a killed process's temporaries from the folders a run writes
// into: once per folder, at the run's first visit, and only what was left
// before the run began.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "util/file_ops.hpp"
#include "util/folders.hpp"

namespace fv {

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
