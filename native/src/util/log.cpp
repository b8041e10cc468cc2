/*
 * Keeps one process-wide sink in a function-local static and gives each log call its own
 * shared_ptr copy, so a sink swapped out meanwhile lives until that call ends. The sink's
 * enabled() is asked before the fields are copied for write(). Without a sink, lines and flushes
 * are dropped.
 */
#include "util/log.hpp"

#include <atomic>

namespace fv {
namespace {

// Set once at start-up and read by every thread afterwards.
std::shared_ptr<LogSink>& sink_slot() {
    // Built on first use, so even code running during static initialisation finds it ready.
    static std::shared_ptr<LogSink> sink;
    return sink;
}

std::shared_ptr<LogSink> current_sink() {
    return std::atomic_load(&sink_slot());
}

}  // namespace

void install_log_sink(std::shared_ptr<LogSink> sink) {
    std::atomic_store(&sink_slot(), std::move(sink));
}

void flush_log() {
    if (auto sink = current_sink()) sink->flush();
}

bool log_enabled(LogLevel level, std::string_view target) {
    auto sink = current_sink();
    return sink && sink->enabled(level, target);
}

void log(LogLevel level, std::string_view target, std::string_view message,
         std::initializer_list<LogField> fields) {
    auto sink = current_sink();
    if (!sink || !sink->enabled(level, target)) return;
    sink->write(level, target, message, std::vector<LogField>(fields));
}

std::string log_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + items[i] + "\"";
    }
    return out + "]";
}

}  // namespace fv
