// A stand-in program file for the update tests, built twice: as the "old"
// program and as the "new" one (FV_PROBE_VERSION). Run plainly it prints its
// version and arguments. The old one, given "--replace-with FILE", does what
// an update does at its end: it installs FILE over its own program file and
// starts that again with the same arguments.
#include "platform/updater/install.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
#ifdef FV_PROBE_CAN_REPLACE
    if (args.size() >= 3 && args[1] == "--replace-with") {
        using namespace fv::platform::updater;
        auto self = current_executable();
        if (!self) {
            std::fprintf(stderr, "%s\n", self.error().message.c_str());
            return 3;
        }
        std::ifstream in(args[2], std::ios::binary);
        std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto installed =
            install_program(*self, std::as_bytes(std::span(program.data(), program.size())));
        if (!installed) {
            std::fprintf(stderr, "%s\n", installed.error().message.c_str());
            return 4;
        }
        auto restarted = relaunch(*self, args);
        std::fprintf(stderr, "%s\n", restarted.error().message.c_str());
        return 5;
    }
#endif
    std::string line = "version " FV_PROBE_VERSION;
    for (std::size_t i = 1; i < args.size(); ++i) line += " " + args[i];
    std::printf("%s\n", line.c_str());
    return 0;
}
