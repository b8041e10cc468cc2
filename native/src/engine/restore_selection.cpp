#include "engine/restore_selection.hpp"

#include <sys/stat.h>

#include <string>
#include <tuple>
#include <unordered_map>

#include "engine/restore.hpp"

namespace fv::engine {
namespace {

// The order in which copies of one name supersede each other: by the time
// they were written (the Unix epoch when it cannot be read), and on a tie,
// which file systems with coarse times allow, by name, the last winning. Of
// x, x.enc, x.zst and x.zst.enc the last is the most processed kind, the one
// a run with compression (and encryption) on writes.
auto written_order(const BackupFile& file) {
    struct stat st {};
    if (::lstat(file.full_path.c_str(), &st) != 0) st.st_mtim = {};
    return std::tuple(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, file.relative_path.native());
}

}  // namespace

void mark_superseded_copies(std::vector<BackupFile>& files) {
    std::unordered_map<std::string, std::size_t> newest;  // restored name -> its copy
    newest.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto [it, first] =
            newest.try_emplace(get_original_filename(files[i].relative_path).native(), i);
        if (first) continue;
        std::size_t& kept = it->second;
        const bool later = written_order(files[i]) > written_order(files[kept]);
        files[later ? kept : i].superseded = true;
        if (later) kept = i;
    }
}

}  // namespace fv::engine
