// verify_probe: runs the engine's verification of one destination with a
// chosen number of hashing threads and prints the result and its wall time,
// for the restore and verification benchmark (restore_verify_bench.py).
//
//   verify_probe DESTINATION THREADS
#include "engine/verification.hpp"
#include "util/clock.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class NoEvents final : public fv::EventSink {
public:
    void emit(std::string_view, nlohmann::ordered_json) override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: verify_probe DESTINATION THREADS\n");
        return 2;
    }
    NoEvents events;
    const auto start = std::chrono::steady_clock::now();
    auto result = fv::engine::verify_backup({}, events, fv::system_clock(), "bench", argv[1],
                                            static_cast<unsigned>(std::atoi(argv[2])));
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().message.c_str());
        return 1;
    }
    auto out = fv::engine::to_json(*result);
    out["seconds"] = seconds.count();
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
