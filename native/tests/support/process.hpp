// Running command-line oracles (b3sum, zstd, python3) from tests.
#pragma once

#include <functional>
#include <string>

namespace fv::test {

struct ProcessOutput {
    int exit_code = -1;
    std::string out;  // standard output
};

// Runs `command` through /bin/sh and captures its standard output.
ProcessOutput run_command(const std::string& command);

// Runs `body(i)` for i in 0..count-1, each in a child process of its own,
// all at once; true when every child ran and its body returned true.
bool run_in_child_processes(int count, const std::function<bool(int)>& body);

// Quotes `text` for /bin/sh.
std::string shell_quote(const std::string& text);

}  // namespace fv::test
