// Running command-line oracles (b3sum, zstd, python3) from tests.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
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

// A child process for a test that kills a run at a chosen point. It is
// forked at once, before the test starts threads of its own (a child gets
// only the forking thread, and would hang on a lock another one held), and
// waits until go(); it then runs `body` with the write end of a pipe, through
// which it tells the parent that it reached the point the test waits for.
// A child still running when the object goes is killed and reaped.
class ForkedChild {
public:
    explicit ForkedChild(std::function<void(int report_fd)> body);
    ~ForkedChild();
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    // Lets the child run `body`.
    void go();
    // Waits for the child's next line (without its newline); nullopt when
    // the child ended without writing one.
    std::optional<std::string> read_line();
    // Kills the child with SIGKILL and reaps it.
    void kill_and_wait();

private:
    pid_t m_pid = -1;
    int m_go = -1;      // the parent's end of the go pipe
    int m_report = -1;  // the parent's end of the report pipe
    std::string m_pending;
};

// Writes `line` and a newline to `fd` (a ForkedChild's report pipe).
void report_line(int fd, const std::string& line);

// Quotes `text` for /bin/sh.
std::string shell_quote(const std::string& text);

}  // namespace fv::test
