// Logging set-up: the level filter from FERROVANE_LOG and a sink that appends
// plain lines to one file per UTC day ("backup.log.YYYY-MM-DD") in the logs
// folder of the application's configuration folder.
#pragma once

#include "util/log.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fv::shell {

inline constexpr std::string_view LOG_FILTER_VARIABLE = "FERROVANE_LOG";
inline constexpr std::string_view LOG_FILE_PREFIX = "backup.log";

// Lowest level kept per target. The text is comma-separated directives, each
// a level ("debug") or target=level ("ferrovane_lib::backup=debug"); a target
// covers itself and its sub-modules, and the longest matching target wins.
// Levels: off, error, warn, info, debug, trace (trace logs as debug).
class LogFilter {
public:
    LogFilter() = default;  // info for every target
    // Nothing for an empty or malformed text; callers fall back to info.
    static std::optional<LogFilter> parse(std::string_view text);
    // FERROVANE_LOG, or info when it is unset or malformed.
    static LogFilter from_environment();

    bool enabled(LogLevel level, std::string_view target) const;

private:
    int m_default = static_cast<int>(LogLevel::Info);  // 0 = off
    std::vector<std::pair<std::string, int>> m_targets;
};

// A thread-safe sink: each line is formatted by the logging thread and written
// with one append to the file of the current UTC day, which is opened (or
// switched after midnight) on demand. A line that cannot be written is lost.
class DailyFileSink final : public LogSink {
public:
    using Clock = std::function<SystemTime()>;

    // Opens today's file; fails with the system's text when it cannot.
    static Result<std::shared_ptr<DailyFileSink>> create(std::filesystem::path folder,
                                                         LogFilter filter, Clock clock = {});
    ~DailyFileSink() override;

    bool enabled(LogLevel level, std::string_view target) const override;
    void write(LogLevel level, std::string_view target, std::string_view message,
               const std::vector<LogField>& fields) override;

    // "backup.log.2025-01-02" for that UTC day.
    static std::string file_name_for(SystemTime time);
    // One line without its newline:
    // 2025-01-02T03:04:05.123456Z  INFO ferrovane_lib::config: message key="value"
    static std::string format_line(SystemTime time, LogLevel level, std::string_view target,
                                   std::string_view message, const std::vector<LogField>& fields);

private:
    DailyFileSink(std::filesystem::path folder, LogFilter filter, Clock clock);
    // Opens the file for `name` unless it is open already; caller holds m_mutex.
    Result<void> open_locked(const std::string& name);

    std::filesystem::path m_folder;
    LogFilter m_filter;
    Clock m_clock;
    std::mutex m_mutex;  // guards the two members below, never held while formatting
    std::string m_open_name;
    int m_fd = -1;
};

// First thing at start-up: creates <config dir>/FerroVane/logs, installs the
// filtered daily file sink as the process-wide log destination (once; later
// calls do nothing) and logs "Logging initialized at ...". The caller prints a
// failure ("Failed to get config directory", "Failed to create log directory:
// ...") to standard error and goes on without a log.
Result<void> setup_logging();

// A text in quotes with quotes, backslashes and control characters escaped,
// as paths are shown in the log.
std::string debug_quoted(std::string_view text);

}  // namespace fv::shell
