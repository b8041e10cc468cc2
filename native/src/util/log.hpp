// Structured, levelled logging facade: every module logs through fv::log with
// its target ("ferrovane_lib::<module>"); where lines go is set up once by the
// shell's logging module.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fv {

enum class LogLevel { Error = 1, Warn = 2, Info = 3, Debug = 4 };

struct LogField {
    std::string_view key;
    std::string value;
};

// Where log lines end up. Implementations must be thread-safe: any thread logs.
class LogSink {
public:
    virtual ~LogSink() = default;
    // Cheap pre-check so callers can skip formatting fields nobody will read.
    virtual bool enabled(LogLevel level, std::string_view target) const = 0;
    virtual void write(LogLevel level, std::string_view target, std::string_view message,
                       const std::vector<LogField>& fields) = 0;
    virtual void flush() {}
};

// Installs the process-wide sink (logging set-up, once, before other threads
// start). Until then, and with nullptr, lines are dropped.
void install_log_sink(std::shared_ptr<LogSink> sink);
void flush_log();

bool log_enabled(LogLevel level, std::string_view target);
void log(LogLevel level, std::string_view target, std::string_view message,
         std::initializer_list<LogField> fields = {});

// A list as one field's value: ["a", "b"].
std::string log_list(const std::vector<std::string>& items);

}  // namespace fv
