// Running command-line oracles (b3sum, zstd, python3) from tests.
#pragma once

#include <string>

namespace fv::test {

struct ProcessOutput {
    int exit_code = -1;
    std::string out;  // standard output
};

// Runs `command` through /bin/sh and captures its standard output.
ProcessOutput run_command(const std::string& command);

// Quotes `text` for /bin/sh.
std::string shell_quote(const std::string& text);

}  // namespace fv::test
