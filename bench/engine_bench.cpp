// Engine benchmark driver: times the engine's walk, BLAKE3, zstd, tree copy
// and peak memory against the command-line tools on the same files, in the
// same run. Usage: engine_bench ROOT (a tree made by gen_tree.py).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/copy.hpp"
#include "engine/encryption.hpp"
#include "engine/exclusion.hpp"
#include "engine/scan.hpp"
#include "engine/verification.hpp"
#include "store/config.hpp"

namespace fs = std::filesystem;
using namespace fv::engine;

namespace {

// Uses the steady clock, so a change of the system time during a run cannot distort the result.
double seconds(const std::function<void()>& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `prepare` runs before every timed run and outside its time; it may be null. The minimum is kept
// because other load can only add time. What the last run wrote stays in place for the caller to
// remove.
double best_of(int runs, const std::function<void()>& prepare, const std::function<void()>& fn) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        if (prepare) prepare();
        best = std::min(best, seconds(fn));
    }
    return best;
}

// A failing command ends the whole program, so a peer tool that is not installed cannot pass for a
// very fast one. The exit skips the clean-up at the end of main; the next start removes the
// leftover output folder.
void sh(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "command failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// Quotes a path for the shell, which keeps spaces and dollar signs literal. The path itself must
// not contain a single quote, as that would end the quoting.
std::string q(const fs::path& p) {
    return "'" + p.string() + "'";
}

std::uint64_t total_size(const std::vector<fs::path>& files) {
    std::uint64_t n = 0;
    for (const auto& f : files) n += fs::file_size(f);
    return n;
}

// Symbolic links to regular files are included, but linked folders are not entered. The order is
// whatever the file system gives, and a missing folder throws.
std::vector<fs::path> files_under(const std::vector<fs::path>& folders) {
    std::vector<fs::path> out;
    for (const auto& folder : folders)
        for (const auto& e : fs::recursive_directory_iterator(folder))
            if (e.is_regular_file()) out.push_back(e.path());
    return out;
}

// One path per line, to be read by xargs with newline as its only delimiter: spaces and quotes in
// names are fine, a newline is not. The stream closes on return, so the list is complete before
// any command reads it.
void write_list(const fs::path& list, const std::vector<fs::path>& files) {
    std::ofstream out(list);
    for (const auto& f : files) out << f.string() << '\n';
}

void report(const char* what, double ours, double peer, const char* peer_name, double bytes,
            const char* target) {
    // With a byte count the ratio compares speeds and higher is better: 1e9 bytes in 2 s against 4
    // s print 500.0 and 250.0 MB/s and a ratio of 2.00. With 0 bytes it compares seconds, and
    // lower is better.
    if (bytes > 0) {
        std::printf("%-34s ours %8.1f MB/s   %-18s %8.1f MB/s   ours/peer %.2f  (%s)\n", what,
                    bytes / ours / 1e6, peer_name, bytes / peer / 1e6, peer / ours, target);
    } else {
        std::printf("%-34s ours %8.3f s      %-18s %8.3f s      ours/peer %.2f  (%s)\n", what, ours,
                    peer_name, peer, ours / peer, target);
    }
    std::fflush(stdout);
}

// Peak resident set of this process so far, in MiB (VmHWM).
double own_peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The kernel gives the value in kB after the label: "VmHWM: 5120 kB" becomes 5.0. The
    // conversion skips the blanks in front and stops at the unit. Without such a line the result
    // is -1.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

// The child side of peak_rss_mib: one operation in a fresh process, which
// then prints its own peak.
int rss_child(int argc, char** argv) {
    // The five arguments are the program, --rss, the mode and the two paths, as peak_rss_mib puts
    // them together.
    if (argc != 5) return 2;
    std::string mode = argv[2];
    fs::path in = argv[3], out = argv[4];
    // A mode that matches no branch, such as "none", does no work and so gives the baseline of the
    // bare process.
    bool ok = true;
    if (mode == "compress") {
        CopySettings s;
        s.compression = true;
        CopyRegistry registry;
        ok = copy_one_file({}, in, out, s, registry).has_value();
    } else if (mode == "encrypt") {
        ok = encrypt_file({}, in, out, "pw").has_value();
    } else if (mode == "argon2") {
        ok = hash_password("pw").has_value();
    }
    // Must be the first line on stdout, since the parent reads just one. It is printed even after
    // a failure, which the exit status reports separately.
    std::printf("%.1f\n", own_peak_rss_mib());
    return ok ? 0 : 1;
}

// Runs one operation in a fresh process and returns its peak resident set in MiB.
double peak_rss_mib(const char* mode, const fs::path& in, const fs::path& out) {
    // Resolved here and not in the command, because inside the shell /proc/self/exe would name a
    // different program.
    static const fs::path self = fs::read_symlink("/proc/self/exe");
    std::string command = q(self) + " --rss " + mode + " " + q(in) + " " + q(out);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buffer[64] = {};
    double value = -1;
    if (std::fgets(buffer, sizeof buffer, pipe)) value = std::atof(buffer);
    // Waits for the child to end. A failed operation is named on stderr, yet the figure it printed
    // is still returned; -1 means that no figure was read.
    if (pclose(pipe) != 0) std::fprintf(stderr, "%s failed\n", mode);
    return value;
}

// Copies a tree the way a run does: walk, parent folders, one copy per file.
void copy_tree(const fs::path& source, const fs::path& destination, bool alternative) {
    auto matcher = build_exclusion_matcher({});
    auto scan = collect_source_files({}, source, matcher.value());
    CopyRegistry registry;
    fs::path last_parent;
    for (const auto entry : scan.files) {
        fs::path target = destination / fs::path(entry.relative_path);
        // Files of one folder that follow each other need a single create_directories call. If the
        // walk returns to an earlier folder the call is repeated, which does no harm.
        if (target.parent_path() != last_parent) {
            fs::create_directories(target.parent_path());
            last_parent = target.parent_path();
        }
        if (!alternative) {
            auto r = copy_one_file({}, fs::path(entry.full_path), target, {}, registry);
            if (!r) std::fprintf(stderr, "copy failed: %s\n", r.error().message.c_str());
            continue;
        }
        // The alternative measured against: in-kernel copy, then a second
        // read of the copy for its hash.
        int in = ::open(entry.c_path(), O_RDONLY);
        int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The null offsets make the kernel advance both file positions, so each call goes on where
        // the last one stopped, with at most 1 GiB asked for at a time. A file of 2.5 GiB takes at
        // least three calls, then one that returns 0 and ends the loop; an error returns -1 and
        // ends it too.
        while (::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0) > 0) {
        }
        ::close(in);
        ::close(out);
        (void)compute_blake3({}, target);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before anything else: the child would otherwise take --rss for ROOT, and it must
    // not reach the removal of the output folder that its parent is using.
    if (argc >= 2 && std::string(argv[1]) == "--rss") return rss_child(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: engine_bench ROOT [walk|blake3|zstd|copy|rss]...\n");
        return 2;
    }
    const fs::path root = argv[1];
    std::vector<std::string> sections(argv + 2, argv + argc);
    // With no section named, everything runs, including the copy alternative that the usage text
    // does not list.
    auto wanted = [&](const char* name) {
        return sections.empty() ||
               std::find(sections.begin(), sections.end(), name) != sections.end();
    };
    const fs::path tree = root / "tree";
    const fs::path out = root / "out";
    // Clears what an interrupted run left behind. Anything kept in ROOT/out is lost here and again
    // at the end.
    fs::remove_all(out);
    fs::create_directories(out);
    if (wanted("walk") || wanted("blake3") || wanted("zstd") || wanted("copy")) {
        std::printf("warming the page cache...\n");
        // Reads every file once so that both sides of a comparison find their input in memory and
        // the disk does not favour whichever runs second.
        sh("find " + q(tree) + " -type f -exec cat {} + > /dev/null");
    }

    // Walk with the eight default patterns against find.
    if (wanted("walk")) {
        std::vector<std::string> patterns(fv::store::DEFAULT_EXCLUSION_PATTERNS.begin(),
                                          fv::store::DEFAULT_EXCLUSION_PATTERNS.end());
        auto matcher = build_exclusion_matcher(patterns).value();
        std::size_t count = 0;
        double ours = best_of(
            5, nullptr, [&] { count = collect_source_files({}, tree, matcher).files.size(); });
        // The peer's time includes starting a shell and the tool itself, here and in the other
        // comparisons that go through sh.
        double peer = best_of(5, nullptr, [&] { sh("find " + q(tree) + " > /dev/null"); });
        std::printf("walk: %zu files\n", count);
        report("walk, 8 default patterns", ours, peer, "find", 0, "target ours/peer <= 1.5");
    }

    // Runs whatever sections were asked for, so tree/mixed and tree/big must exist even for the
    // memory section alone.
    const auto big_files = files_under({tree / "mixed", tree / "big"});
    const double big_bytes = static_cast<double>(total_size(big_files));
    write_list(out / "big.list", big_files);

    // BLAKE3 against b3sum with one thread.
    if (wanted("blake3")) {
        double ours = best_of(3, nullptr, [&] {
            for (const auto& f : big_files) (void)compute_blake3({}, f);
        });
        double peer = best_of(3, nullptr, [&] {
            // The doubled backslash reaches xargs as \n, which it reads as a newline delimiter. A
            // long list may be split over several b3sum processes, one after the other.
            sh("xargs -a " + q(out / "big.list") + " -d '\\n' b3sum --num-threads 1 > /dev/null");
        });
        report("BLAKE3", ours, peer, "b3sum -T1", big_bytes, "target >= 0.9x");
    }

    // zstd level 5 against zstd -5 -T1 on the same files.
    if (wanted("zstd")) {
        auto zstd_files = files_under({tree / "mixed"});
        zstd_files.push_back(tree / "big" / "big-text.txt");
        zstd_files.push_back(tree / "big" / "big-random.dat");
        write_list(out / "zstd.list", zstd_files);
        // Counts input bytes, so the speeds are those of uncompressed data and do not depend on
        // how small either side's output gets.
        const double bytes = static_cast<double>(total_size(zstd_files));
        const fs::path ours_dir = out / "zstd-ours", peer_dir = out / "zstd-peer";
        CopySettings compress;
        compress.compression = true;
        double ours = best_of(
            2,
            [&] {
                fs::remove_all(ours_dir);
                fs::create_directories(ours_dir);
            },
            [&] {
                CopyRegistry registry;
                for (const auto& f : zstd_files) {
                    // Only the file name is kept, as --output-dir-flat does for the peer. Both
                    // outputs are flat folders, so names must be distinct across all the source
                    // folders.
                    auto r = copy_one_file({}, f, ours_dir / f.filename(), compress, registry);
                    if (!r) std::fprintf(stderr, "%s\n", r.error().message.c_str());
                }
            });
        double peer = best_of(
            2,
            [&] {
                fs::remove_all(peer_dir);
                fs::create_directories(peer_dir);
            },
            [&] {
                sh("xargs -a " + q(out / "zstd.list") +
                   " -d '\\n' zstd -5 -T1 -q -f --output-dir-flat " + q(peer_dir));
            });
        report("zstd level 5", ours, peer, "zstd -5 -T1", bytes, "target >= 0.9x");
        fs::remove_all(ours_dir);
        fs::remove_all(peer_dir);
    }

    // Plain copy of the whole tree, hashing on, against cp -a.
    if (wanted("copy") || wanted("copy-alt")) {
        const double bytes = static_cast<double>(total_size(files_under({tree})));
        const fs::path ours_dir = out / "copy-ours", alt_dir = out / "copy-alt",
                       peer_dir = out / "copy-cp";
        // The sync writes out what the previous copy left dirty, so that its disk traffic does not
        // fall into the next timed copy.
        auto clean = [&] {
            fs::remove_all(ours_dir);
            fs::remove_all(alt_dir);
            fs::remove_all(peer_dir);
            ::sync();
        };
        double ours = 1e300, peer = 1e300, alt = 1e300;
        // Interleaved rounds, best of each: other load on the machine
        // shifts single figures a lot.
        const bool with_alternative = wanted("copy-alt");
        for (int i = 0; i < 4; ++i) {
            clean();
            // The target must not exist, which the clean just before ensures: cp would otherwise
            // put the tree inside the existing folder instead of making the folder a copy of it.
            peer = std::min(peer, seconds([&] { sh("cp -a " + q(tree) + " " + q(peer_dir)); }));
            clean();
            ours = std::min(ours, seconds([&] { copy_tree(tree, ours_dir, false); }));
            if (with_alternative) {
                clean();
                alt = std::min(alt, seconds([&] { copy_tree(tree, alt_dir, true); }));
            }
        }
        clean();
        report("tree copy, hashed", ours, peer, "cp -a", bytes, "target >= 0.9x");
        if (with_alternative)
            report("  copy, then hash re-read", alt, peer, "cp -a", bytes, "alternative");
    }

    // Peak memory while compressing and encrypting a 2 GiB file, each in a
    // fresh process.
    if (wanted("rss")) {
        // Lies beside the tree and not in it, so the walk and copy sections never touch it.
        const fs::path huge = root / "huge.bin";
        double baseline = peak_rss_mib("none", huge, out / "none");
        double compress = peak_rss_mib("compress", huge, out / "huge.bin");
        // Compression adds .zst to the name it was given, while encryption uses its name as it is.
        // Each output is removed at once so that two large ones never take up space together.
        fs::remove(out / "huge.bin.zst");
        double encrypt = peak_rss_mib("encrypt", huge, out / "huge.bin.enc");
        fs::remove(out / "huge.bin.enc");
        // Neither path is used in this mode. Deriving a key alone shows how much of the encryption
        // peak belongs to the key and how much to handling the file.
        double argon2 = peak_rss_mib("argon2", huge, out / "none");
        std::printf("%-34s process baseline %.1f MiB\n", "peak RSS, 2 GiB file", baseline);
        // These peaks are whole-process figures; the baseline printed above is not subtracted from
        // them.
        std::printf(
            "%-34s compress %.1f MiB   encrypt %.1f MiB   Argon2id key alone %.1f MiB"
            "  (target <= 64)\n",
            "", compress, encrypt, argon2);
    }
    fs::remove_all(out);
    return 0;
}
