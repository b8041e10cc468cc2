// A log sink that keeps every line as text ("message key=value ..."), for
// tests that check what reaches the log and what never does. Installed for
// the object's lifetime; lines are dropped again afterwards.
#pragma once

#include "util/log.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fv::test {

class CapturedLog {
public:
    CapturedLog() { install_log_sink(m_sink); }
    ~CapturedLog() { install_log_sink(nullptr); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<std::string> lines() const { return m_sink->lines(); }
    // The lines written at `level` only.
    std::vector<std::string> lines(LogLevel level) const { return m_sink->lines(level); }
    bool has_line_starting(std::string_view prefix) const {
        for (const std::string& line : lines())
            if (line.starts_with(prefix)) return true;
        return false;
    }

private:
    class Sink final : public LogSink {
    public:
        bool enabled(LogLevel, std::string_view) const override { return true; }
        void write(LogLevel level, std::string_view, std::string_view message,
                   const std::vector<LogField>& fields) override {
            std::string line(message);
            for (const LogField& field : fields)
                line += " " + std::string(field.key) + "=" + field.value;
            std::lock_guard lock(m_mutex);
            m_lines.emplace_back(level, std::move(line));
        }
        std::vector<std::string> lines(std::optional<LogLevel> level = std::nullopt) const {
            std::lock_guard lock(m_mutex);
            std::vector<std::string> out;
            for (const auto& [line_level, line] : m_lines)
                if (!level || line_level == *level) out.push_back(line);
            return out;
        }

    private:
        mutable std::mutex m_mutex;
        std::vector<std::pair<LogLevel, std::string>> m_lines;
    };

    std::shared_ptr<Sink> m_sink = std::make_shared<Sink>();
};

}  // namespace fv::test
