// Times the source scan over an existing tree with a new job's default
// exclusion patterns, to compare with `find <tree> -type f`.
//
//   walk_bench <tree> [runs]     prints files found and the best time in ms
//   walk_bench --make <tree> [folders] [files-per-folder]
//                                builds a synthetic tree (with node_modules and
//                                .git folders the patterns prune)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/scan.hpp"

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> DEFAULT_PATTERNS = {"*.tmp",  "*.log", "node_modules", "**/.git",
                                                   "target", ".next", ".turbo",       "dist"};

void make_tree(const fs::path& root, int folders, int files_per_folder) {
    for (int d = 0; d < folders; ++d) {
        // Three levels deep, like a source tree of projects and modules.
        fs::path dir = root / ("p" + std::to_string(d % 10)) / ("m" + std::to_string(d % 97)) /
                       ("d" + std::to_string(d));
        if (d % 50 == 0) dir /= "node_modules";
        if (d % 70 == 0) dir /= ".git";
        fs::create_directories(dir);
        for (int f = 0; f < files_per_folder; ++f) {
            const char* ext = (f % 13 == 0) ? ".log" : (f % 17 == 0 ? ".tmp" : ".txt");
            std::ofstream(dir / ("file_" + std::to_string(f) + ext)) << "x";
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--make") {
        const int folders = argc > 3 ? std::atoi(argv[3]) : 5000;
        const int files = argc > 4 ? std::atoi(argv[4]) : 20;
        make_tree(argv[2], folders, files);
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: walk_bench <tree> [runs] | --make <tree> [folders] [files]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    auto matcher = fv::engine::build_exclusion_matcher(DEFAULT_PATTERNS);
    if (!matcher) return 1;
    double best_ms = 1e300;
    std::size_t found = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto scan = fv::engine::collect_source_files({}, argv[1], *matcher);
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        found = scan.files.size();
        if (took.count() < best_ms) best_ms = took.count();
    }
    std::printf("files=%zu best_ms=%.1f\n", found, best_ms);
    return 0;
}
