// Update signature check: what installing a package costs beyond its
// download. A 64 MiB package signed by the minisign tool with a throwaway
// key made for this run (prehashed "ED" and legacy "Ed" forms), checked by
// our verifier and, as the peer, by `minisign -V` on the same file.
#include "platform/updater/minisign.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace fv::platform::updater;

constexpr std::size_t PACKAGE_SIZE = 64 * 1024 * 1024;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// One throwaway key pair and one signed package per run, removed at exit.
struct Fixture {
    fs::path dir;
    std::string package;
    std::string prehashed, legacy;
    MinisignPublicKey key{};

    Fixture() {
        dir = fs::temp_directory_path() / ("fv-update-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        package.resize(PACKAGE_SIZE);
        std::mt19937_64 random(7);
        for (char& byte : package) byte = static_cast<char>(random());
        std::ofstream(dir / "ferrovane", std::ios::binary).write(package.data(), PACKAGE_SIZE);
        const std::string d = dir.string();
        run("minisign -G -W -p " + d + "/key.pub -s " + d + "/key.sec >/dev/null 2>&1 </dev/null");
        run("minisign -S -s " + d + "/key.sec -m " + d + "/ferrovane -x " + d +
            "/prehashed.minisig >/dev/null 2>&1 </dev/null");
        run("minisign -S -l -s " + d + "/key.sec -m " + d + "/ferrovane -x " + d +
            "/legacy.minisig >/dev/null 2>&1 </dev/null");
        prehashed = read_all(dir / "prehashed.minisig");
        legacy = read_all(dir / "legacy.minisig");
        key = parse_public_key(read_all(dir / "key.pub")).value();
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void verify(benchmark::State& state, const std::string& signature) {
    Fixture& f = fixture();
    auto bytes = std::as_bytes(std::span(f.package.data(), f.package.size()));
    for (auto _ : state) {
        if (!verify_signature(f.key, bytes, signature)) state.SkipWithError("refused");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PACKAGE_SIZE));
}

void BM_VerifyPrehashed(benchmark::State& state) {
    verify(state, fixture().prehashed);
}
void BM_VerifyLegacy(benchmark::State& state) {
    verify(state, fixture().legacy);
}

// The peer: the minisign tool on the same file (it reads it from the page
// cache; one process start per check, which is small beside 64 MiB).
void minisign_tool(benchmark::State& state, const char* signature) {
    const std::string d = fixture().dir.string();
    const std::string command = "minisign -Vq -p " + d + "/key.pub -m " + d + "/ferrovane -x " + d +
                                "/" + signature + " >/dev/null 2>&1";
    for (auto _ : state) run(command);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PACKAGE_SIZE));
}
void BM_MinisignToolPrehashed(benchmark::State& state) {
    minisign_tool(state, "prehashed.minisig");
}
void BM_MinisignToolLegacy(benchmark::State& state) {
    minisign_tool(state, "legacy.minisig");
}

}  // namespace

BENCHMARK(BM_VerifyPrehashed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MinisignToolPrehashed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyLegacy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MinisignToolLegacy)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
