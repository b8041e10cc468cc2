// Manifest benchmark driver: the peak memory of reading a large destination
// manifest (a run's load, a verification, a restore and a whole run that
// loads it), each in a fresh process beside that process doing nothing; and
// the time to serialise and durably save the manifest of a real tree beside
// a plain durable write of the same bytes.
//
//   manifest_bench memory DIR [MB | sMB ...]     (default: 50 260 s50)
//   manifest_bench write TREE DIR [ROUNDS]
//
// `memory` builds DIR/m<MB>/ once (reused when present): a destination whose
// manifest of about MB megabytes names one hard link per entry to an empty
// file (so a verification hashes every entry and finds it intact), and a
// small source; with sMB, DIR/s<MB>/ holds a manifest of the smallest entries
// a text can have (the shortest distinct keys, no hash) and no files.
// `write` reads TREE (sizes and times of every file; hashes
// are made up, their value does not matter to the writer) into a manifest
// and times, interleaved, `load_manifest`, the serialisation alone,
// `save_manifest`, and `write_durable` of the already serialised bytes in
// DIR.
#include "engine/backup.hpp"
#include "engine/manifest.hpp"
#include "engine/restore.hpp"
#include "engine/verification.hpp"
#include "util/clock.hpp"
#include "util/file_ops.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

// BLAKE3 of no bytes: every hard link of the destination has this content.
constexpr const char* EMPTY_HASH =
    "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
constexpr int FILES_PER_FOLDER = 400;

class NoEvents final : public fv::EventSink {
public:
    void emit(std::string_view, nlohmann::ordered_json) override {}
};

class QuietHost final : public fv::engine::RunHost {
public:
    void emit(std::string_view, nlohmann::ordered_json) override {}
    void notify(std::string_view, std::string_view) override {}
    fv::store::AppConfig load_config() const override {
        fv::store::AppConfig config;
        config.ransomware_protection = false;
        return config;
    }
    void add_record(const fv::store::BackupRecord&) override {}
    fv::Result<std::unique_ptr<fv::engine::AnswerWait>> listen_for_answer(
        const std::string&) override {
        return fv::make_error("no answers here", fv::ErrorKind::Io);
    }
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double ms_since(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// A key shaped like a path in a user's tree: a few folders deep, about 50
// bytes long.
std::string key_for(std::uint64_t i) {
    char key[128];
    std::snprintf(key, sizeof key, "projects/p%04llu/src/component_%02llu/file_%06llu.txt",
                  static_cast<unsigned long long>(i / 40000),
                  static_cast<unsigned long long>(i / FILES_PER_FOLDER % 100),
                  static_cast<unsigned long long>(i));
    return key;
}

// How the manifest of a fixture is made.
enum class Shape {
    Written,   // as a run writes it, one hard link per entry in dest/
    Smallest,  // the shortest distinct keys, size and time 0, no hash, no files
};

// The shortest distinct key for entry `i`: its number in base 62.
std::string short_key(std::uint64_t i) {
    static constexpr char DIGITS[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string key;
    do {
        key.insert(key.begin(), DIGITS[i % 62]);
        i /= 62;
    } while (i > 0);
    return key;
}

// DIR/m<MB> (or s<MB>): dest/ (manifest + hard links), backup/ (the
// manifest and a few copies, for a restore), source/ (a few files, for a
// run), run-dest/.
void build_fixture(const fs::path& base, std::uint64_t megabytes, Shape shape) {
    if (fs::exists(base / "ready")) return;
    fs::remove_all(base);
    const fs::path dest = base / "dest";
    fs::create_directories(dest);

    std::mt19937_64 random(42);
    std::string text = "{";
    const std::uint64_t target = megabytes * 1000 * 1000;
    std::uint64_t count = 0;
    fs::path folder;
    while (text.size() < target && shape == Shape::Smallest) {
        if (count > 0) text += ',';
        text += '"' + short_key(count++) + "\":{\"size\":0,\"mtime\":0}";
    }
    while (text.size() < target) {
        const std::string key = key_for(count);
        const fs::path file = dest / key;
        if (file.parent_path() != folder) {
            folder = file.parent_path();
            fs::create_directories(folder);
        }
        // A file system allows some tens of thousands of links to one file.
        const fs::path empty = base / ("empty" + std::to_string(count / 50000));
        if (count % 50000 == 0) std::ofstream(empty).close();
        if (::link(empty.c_str(), file.c_str()) != 0 && errno != EEXIST) {
            std::perror("link");
            std::exit(1);
        }
        if (count > 0) text += ',';
        text += '"' + key + "\":{\"size\":" + std::to_string(random() % 5000000) +
                ",\"mtime\":" + std::to_string(1600000000 + random() % 100000000) +
                ",\"blake3\":\"" + EMPTY_HASH + "\"}";
        ++count;
    }
    text += '}';
    std::ofstream(dest / ".backup-manifest.json", std::ios::binary) << text;

    const fs::path backup = base / "backup";
    fs::create_directories(backup / "docs");
    fs::copy_file(dest / ".backup-manifest.json", backup / ".backup-manifest.json");
    const fs::path source = base / "source";
    fs::create_directories(source / "docs");
    for (int i = 0; i < 20; ++i) {
        std::ofstream(backup / "docs" / ("note" + std::to_string(i) + ".txt")) << "note " << i;
        std::ofstream(source / "docs" / ("note" + std::to_string(i) + ".txt")) << "note " << i;
    }
    std::ofstream(base / "ready") << count << "\n";
    std::printf("built %s: %llu entries, %zu bytes\n", base.c_str(),
                static_cast<unsigned long long>(count), text.size());
}

// The peak resident set of this process so far, in KiB (a fresh process
// starts counting at its exec).
long own_peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// One operation in this (fresh) process; prints what it found.
int child(const std::string& op, const fs::path& base) {
    const auto start = SteadyClock::now();
    if (op == "idle") {
        std::printf("idle");
    } else if (op == "load") {
        const auto manifest = fv::engine::load_manifest(base / "dest");
        std::printf("load: %zu entries", manifest.size());
    } else if (op == "verify") {
        NoEvents events;
        auto result =
            fv::engine::verify_backup({}, events, fv::system_clock(), "bench", base / "dest");
        if (!result) {
            std::fprintf(stderr, "%s\n", result.error().message.c_str());
            return 1;
        }
        std::printf("verify: %llu ok of %llu", static_cast<unsigned long long>(result->verified_ok),
                    static_cast<unsigned long long>(result->total));
    } else if (op == "restore") {
        NoEvents events;
        fv::engine::RestoreOptions options;
        options.job_id = "bench";
        options.job_name = "bench";
        options.source = base / "backup";
        options.restore_to = base / "restored";
        options.resolution = fv::engine::ConflictResolution::OverwriteAll;
        auto result = fv::engine::perform_restore({}, options, events, fv::system_clock());
        if (!result) {
            std::fprintf(stderr, "%s\n", result.error().message.c_str());
            return 1;
        }
        std::printf("restore: %llu files", static_cast<unsigned long long>(result->files_restored));
    } else if (op == "run") {
        QuietHost host;
        fv::engine::BackupOptions options;
        options.job_id = "bench";
        options.job_name = "bench";
        options.source_path = (base / "source").string();
        options.local_destination = (base / "run-dest").string();
        auto result = fv::engine::perform_backup(host, options, {});
        if (!result) {
            std::fprintf(stderr, "%s\n", result.error().message.c_str());
            return 1;
        }
        std::printf("run: %llu copied", static_cast<unsigned long long>(result->files_copied));
    } else {
        std::fprintf(stderr, "unknown operation %s\n", op.c_str());
        return 2;
    }
    std::printf(" in %.0f ms)\npeak %ld\n", ms_since(start), own_peak_kib());
    return 0;
}

// Runs `op` in a fresh process; its peak resident set in KiB.
long peak_of(const std::string& op, const fs::path& base) {
    std::fflush(stdout);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string command = "'" + self + "' child " + op + " '" + base.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    long peak = -1;
    char line[512];
    while (pipe && std::fgets(line, sizeof line, pipe)) {
        if (std::strncmp(line, "peak ", 5) == 0) {
            peak = std::atol(line + 5);
        } else {
            std::printf("    (%s", line);
        }
    }
    if (!pipe || ::pclose(pipe) != 0 || peak < 0) {
        std::fprintf(stderr, "%s failed\n", op.c_str());
        std::exit(1);
    }
    return peak;
}

int memory(const fs::path& dir, std::vector<std::string> sizes) {
    if (sizes.empty()) sizes = {"50", "260", "s50"};
    for (const std::string& size : sizes) {
        const Shape shape = size.starts_with('s') ? Shape::Smallest : Shape::Written;
        const std::uint64_t mb = std::stoull(shape == Shape::Smallest ? size.substr(1) : size);
        const fs::path base = dir / ((shape == Shape::Smallest ? "s" : "m") + std::to_string(mb));
        build_fixture(base, mb, shape);
        const double file_mib =
            static_cast<double>(fs::file_size(base / "dest" / ".backup-manifest.json")) / 1048576.0;
        const long idle = peak_of("idle", base);
        std::printf("manifest %.1f MiB; process alone %.1f MiB\n", file_mib, idle / 1024.0);
        for (const char* op : {"load", "verify", "restore", "run"}) {
            if (std::string(op) == "run") {
                fs::remove_all(base / "run-dest");
                fs::create_directories(base / "run-dest");
                fs::copy_file(base / "dest" / ".backup-manifest.json",
                              base / "run-dest" / ".backup-manifest.json");
            }
            if (std::string(op) == "restore") fs::remove_all(base / "restored");
            const long peak = peak_of(op, base);
            std::printf(
                "  %-8s peak %8.1f MiB, above the process alone %8.1f MiB = %.2fx the file\n", op,
                peak / 1024.0, (peak - idle) / 1024.0, (peak - idle) / 1024.0 / file_mib);
        }
    }
    return 0;
}

// TREE's files as manifest text (made-up hashes), written to DIR and loaded.
auto manifest_of_tree(const fs::path& tree, const fs::path& dir) {
    std::string text = "{";
    std::mt19937_64 random(7);
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
        if (!entry.is_regular_file()) continue;
        struct stat st {};
        ::stat(entry.path().c_str(), &st);
        char hash[65];
        for (int i = 0; i < 64; i += 16)
            std::snprintf(hash + i, 17, "%016llx", static_cast<unsigned long long>(random()));
        if (text.size() > 1) text += ',';
        text += '"' + entry.path().lexically_relative(tree).generic_string() +
                "\":{\"size\":" + std::to_string(st.st_size) +
                ",\"mtime\":" + std::to_string(st.st_mtim.tv_sec) + ",\"blake3\":\"" + hash + "\"}";
    }
    text += '}';
    std::ofstream(dir / ".backup-manifest.json", std::ios::binary) << text;
    return fv::engine::load_manifest(dir);
}

int write(const fs::path& tree, const fs::path& dir, int rounds) {
    fs::create_directories(dir / "floor");
    const auto manifest = manifest_of_tree(tree, dir);
    const std::string bytes = fv::engine::serialize_manifest(manifest);
    std::printf("%zu entries, %zu bytes\n", manifest.size(), bytes.size());
    std::vector<double> load, serialise, save, floor;
    for (int round = 0; round < rounds; ++round) {
        auto start = SteadyClock::now();
        if (fv::engine::load_manifest(dir).size() != manifest.size()) return 1;
        load.push_back(ms_since(start));

        start = SteadyClock::now();
        const std::string text = fv::engine::serialize_manifest(manifest);
        serialise.push_back(ms_since(start));
        if (text.size() != bytes.size()) return 1;

        start = SteadyClock::now();
        if (!fv::engine::save_manifest(dir, manifest)) return 1;
        save.push_back(ms_since(start));

        start = SteadyClock::now();
        if (!fv::write_durable(dir / "floor" / ".backup-manifest.json", bytes,
                               fv::system_file_ops(), 0666))
            return 1;
        floor.push_back(ms_since(start));
    }
    std::printf("medians of %d interleaved rounds:\n", rounds);
    std::printf("  load_manifest           %8.2f ms\n", median(load));
    std::printf("  serialise only          %8.2f ms\n", median(serialise));
    std::printf("  save_manifest           %8.2f ms\n", median(save));
    std::printf("  write_durable (floor)   %8.2f ms\n", median(floor));
    std::printf("  save / floor            %8.2fx\n", median(save) / median(floor));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "child") return child(args[1], args[2]);
    if (args.size() >= 2 && args[0] == "memory") {
        return memory(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    }
    if ((args.size() == 3 || args.size() == 4) && args[0] == "write")
        return write(args[1], args[2], args.size() == 4 ? std::stoi(args[3]) : 21);
    std::fprintf(stderr,
                 "usage: manifest_bench memory DIR [MB | sMB ...]\n"
                 "       manifest_bench write TREE DIR [ROUNDS]\n");
    return 2;
}
