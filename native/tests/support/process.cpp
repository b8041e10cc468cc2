/*
 * Runs shell commands and forked children for tests, and brings their outcome back through pipes
 * and exit statuses. A ForkedChild is tied to its parent by two pipes: go() sends the one byte
 * that releases the child's body, and the body answers with lines from report_line(), which
 * read_line() cuts apart. go() has to come before read_line(), which would otherwise wait for a
 * child that is itself waiting.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace fv::test {

ProcessOutput run_command(const std::string& command) {
    ProcessOutput result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.out.append(buffer.data(), n);
    int status = ::pclose(pipe);
    // A command ended by a signal has no exit code and gives -1, the same value as a failed popen.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // Single quotes know no escape in the shell, so a quote closes the string, adds an escaped
        // quote and opens it again: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

bool run_in_child_processes(int count, const std::function<bool(int)>& body) {
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        // The children already started are still reaped below; the short count makes the result
        // false.
        if (pid < 0) break;
        // _exit keeps the child from running the parent's exit handlers and from flushing its copy
        // of the stdio buffers.
        if (pid == 0) ::_exit(body(i) ? 0 : 1);
        children.push_back(pid);
    }
    bool all = static_cast<int>(children.size()) == count;
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        all = all && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return all;
}

ForkedChild::ForkedChild(std::function<void(int report_fd)> body) {
    int go[2] = {-1, -1};
    int report[2] = {-1, -1};
    if (::pipe2(go, O_CLOEXEC) != 0) return;
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(go[0]);
        ::close(go[1]);
        return;
    }
    m_pid = ::fork();
    if (m_pid < 0) {
        for (int fd : {go[0], go[1], report[0], report[1]}) ::close(fd);
        return;
    }
    // The child drops its own copy of go[1], or its read would not see end of file once the parent
    // is gone.
    if (m_pid == 0) {
        ::close(go[1]);
        ::close(report[0]);
        char byte = 0;
        ssize_t n = 0;
        while ((n = ::read(go[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        // The parent went without go(): nothing to run.
        if (n != 1) ::_exit(1);
        body(report[1]);
        ::_exit(0);
    }
    ::close(go[0]);
    ::close(report[1]);
    m_go = go[1];
    m_report = report[0];
}

ForkedChild::~ForkedChild() {
    kill_and_wait();
    if (m_go >= 0) ::close(m_go);
    if (m_report >= 0) ::close(m_report);
}

void ForkedChild::go() {
    if (m_go < 0) return;
    const char byte = 1;
    while (::write(m_go, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(m_go);
    m_go = -1;
}

std::optional<std::string> ForkedChild::read_line() {
    if (m_report < 0) return std::nullopt;
    for (;;) {
        const std::size_t end = m_pending.find('\n');
        if (end != std::string::npos) {
            std::string line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            return line;
        }
        std::array<char, 4096> buffer{};
        const ssize_t n = ::read(m_report, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        // At end of file an unfinished last line is dropped.
        if (n <= 0) return std::nullopt;
        m_pending.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

void ForkedChild::kill_and_wait() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Makes a second call, such as the destructor's, do nothing, so a reused pid is not signalled.
    m_pid = -1;
}

void report_line(int fd, const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace fv::test
