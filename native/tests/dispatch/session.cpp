/*
 * Runs fv-dispatch as a child process with a pipe on its input and one on its output. send()
 * writes requests; wait_for() and answer() pull output through read_line(), which keeps each
 * parsed line in m_lines, so later searches start with what was already read. events() looks at
 * those kept lines and reads nothing itself. finish() closes the input first, since that is what
 * makes the child end, then drains the output and collects the exit code.
 */
#include "dispatch/session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace fv::test {

using nlohmann::json;

DispatchSession::DispatchSession() {
    int in_pipe[2], out_pipe[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the copies made on 0 and 1 lose
    // the flag. A child holding the write end of its own input would never see it close.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::string program = FV_DISPATCH_PATH;
    char* argv[] = {program.data(), nullptr};
    const int rc = posix_spawn(&m_pid, FV_DISPATCH_PATH, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends, or reading the output would not end when the child does.
    close(in_pipe[0]);
    close(out_pipe[1]);
    m_in = in_pipe[1];
    m_out = out_pipe[0];
    if (rc != 0) throw std::runtime_error("spawn failed");
}

DispatchSession::~DispatchSession() {
    if (m_pid > 0) finish();
}

void DispatchSession::send(const json& id, std::string_view cmd, const json& args) {
    const std::string line = json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = write(m_in, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("fv-dispatch closed its input");
        written += static_cast<std::size_t>(n);
    }
}

bool DispatchSession::read_line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const std::size_t end = m_pending.find('\n');
        if (end != std::string::npos) {
            // A line that is not JSON becomes a discarded value instead of an exception, and stays
            // in m_lines.
            m_lines.push_back(json::parse(m_pending.substr(0, end), nullptr, false));
            m_pending.erase(0, end + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{m_out, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[65536];
        const ssize_t n = read(m_out, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        m_pending.append(buffer, static_cast<std::size_t>(n));
    }
}

bool DispatchSession::wait_for(const std::function<bool(const json&)>& match,
                               std::chrono::seconds limit) {
    for (const auto& line : m_lines) {
        if (match(line)) return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_line(deadline)) {
        if (match(m_lines.back())) return true;
    }
    return false;
}

json DispatchSession::answer(const json& id) {
    json found = nullptr;
    wait_for([&](const json& line) {
        if (!line.is_object() || !line.contains("id") || line["id"] != id) return false;
        found = line;
        return true;
    });
    return found;
}

int DispatchSession::finish() {
    if (m_pid <= 0) return m_exit_code;
    close(m_in);
    // The 120 seconds apply to each line, not to the whole drain.
    while (read_line(std::chrono::steady_clock::now() + std::chrono::seconds(120))) {
    }
    close(m_out);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    // A child ended by a signal gives -1.
    m_exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return m_exit_code;
}

std::vector<json> DispatchSession::events(std::string_view name) const {
    std::vector<json> out;
    for (const auto& line : m_lines) {
        if (line.is_object() && line.contains("event") && line["event"] == name)
            out.push_back(line["payload"]);
    }
    return out;
}

}  // namespace fv::test
