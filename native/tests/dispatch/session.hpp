// A live fv-dispatch process for tests that act while commands run: send a
// line, wait for an event or answer, send the next.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fv::test {

class DispatchSession {
public:
    // Starts fv-dispatch with this process's environment.
    DispatchSession();
    // Closes the input and waits for the process.
    ~DispatchSession();
    DispatchSession(const DispatchSession&) = delete;
    DispatchSession& operator=(const DispatchSession&) = delete;

    // Sends one request line {"id", "cmd", "args"}.
    void send(const nlohmann::json& id, std::string_view cmd,
              const nlohmann::json& args = nlohmann::json::object());

    // Reads lines until one satisfies `match` (true) or the output ends or
    // `limit` passes (false). Every line read is kept in lines().
    bool wait_for(const std::function<bool(const nlohmann::json&)>& match,
                  std::chrono::seconds limit = std::chrono::seconds(60));
    // Waits for the answer to request `id` and returns it (null if none came).
    nlohmann::json answer(const nlohmann::json& id);

    // Closes the input, reads the rest and waits for the exit code.
    int finish();

    const std::vector<nlohmann::json>& lines() const { return m_lines; }
    std::vector<nlohmann::json> events(std::string_view name) const;

private:
    bool read_line(std::chrono::steady_clock::time_point deadline);

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_pending;
    std::vector<nlohmann::json> m_lines;
    int m_exit_code = -1;
};

}  // namespace fv::test
