/*
 * Filters log lines, formats them and appends them to a file per UTC day. setup_logging() builds
 * the filter from the environment, opens the first file through DailyFileSink::create() and
 * installs the sink for the whole process. After that write() tests the filter and formats the
 * line without a lock, then takes the mutex to switch files if needed and append. The open
 * descriptor and its file name are the state the logging threads share.
 */
#include "shell/logging.hpp"

#include "util/file_ops.hpp"
#include "util/paths.hpp"
#include "util/sys_error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace fv::shell {
namespace {

constexpr std::string_view TARGET = "ferrovane_lib::logging";

// Strips spaces and tabs only; a text of nothing else comes back empty, which parse() skips as a
// directive and refuses as a target.
std::string trim(std::string_view text) {
    auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t");
    return std::string(text.substr(begin, end - begin + 1));
}

// Returns the threshold that enabled() compares with: a level passes when its number is at most
// this one, and 0 is off. An unknown word gives nullopt, which makes parse() refuse the whole
// text.
std::optional<int> parse_level(std::string_view text) {
    std::string lower;
    // tolower() is undefined for negative values, which a plain char may hold, hence the cast.
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "off") return 0;
    if (lower == "error") return static_cast<int>(LogLevel::Error);
    if (lower == "warn" || lower == "warning") return static_cast<int>(LogLevel::Warn);
    if (lower == "info") return static_cast<int>(LogLevel::Info);
    if (lower == "debug" || lower == "trace") return static_cast<int>(LogLevel::Debug);
    return std::nullopt;
}

// A prefix must end at a module boundary: "ferrovane_lib::backup" covers
// "ferrovane_lib::backup::copy" but not "ferrovane_lib::backups".
bool target_matches(std::string_view target, std::string_view prefix) {
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// Names are padded to five characters so that the targets line up in the file.
std::string_view level_text(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return "ERROR";
        case LogLevel::Warn:
            return " WARN";
        case LogLevel::Info:
            return " INFO";
        case LogLevel::Debug:
            return "DEBUG";
    }
    return " INFO";
}

// Quotes whatever would blur the key=value form: blanks, control characters, quotes, backslashes
// and equals signs. An empty value is quoted too, giving key="". Bytes above 0x7F do not call for
// quotes.
bool needs_quotes(std::string_view value) {
    if (value.empty()) return true;
    return std::any_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || c == '"' || c == '\\' || c == '=' || u == 0x7F;
    });
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    out += "\\u{";
                    if (u >= 0x10) out += HEX[u >> 4];
                    out += HEX[u & 0x0F];
                    out += '}';
                } else {
                    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 sequences whole.
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// ---- filter ----------------------------------------------------------------

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
    LogFilter filter;
    bool any = false;
    std::size_t pos = 0;
    // In "info,ferrovane_lib::backup=debug" (32 characters) the first piece ends at 4 and the next
    // starts at 5. That one finds no comma, so it ends at 32 and sets pos to 33, which ends the
    // loop. The <= also admits the empty piece after a trailing comma, which is skipped.
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        if (comma == std::string_view::npos) comma = text.size();
        std::string directive = trim(text.substr(pos, comma - pos));
        pos = comma + 1;
        if (directive.empty()) continue;
        auto equals = directive.find('=');
        if (equals == std::string::npos) {
            auto level = parse_level(directive);
            // One unreadable directive refuses the whole text, so a filter is never applied in
            // part.
            if (!level) return std::nullopt;
            filter.m_default = *level;
        } else {
            std::string target = trim(std::string_view(directive).substr(0, equals));
            // The split is at the first '=', so a second one lands in the level text and makes it
            // unreadable.
            auto level = parse_level(trim(std::string_view(directive).substr(equals + 1)));
            if (target.empty() || !level) return std::nullopt;
            filter.m_targets.emplace_back(std::move(target), *level);
        }
        any = true;
    }
    // Text made of blanks and commas alone counts as empty.
    if (!any) return std::nullopt;
    return filter;
}

LogFilter LogFilter::from_environment() {
    // getenv() needs a terminated string, which a string_view does not promise; hence the
    // temporary std::string.
    const char* value = std::getenv(std::string(LOG_FILTER_VARIABLE).c_str());
    if (!value) return LogFilter{};
    return parse(value).value_or(LogFilter{});
}

// Example with "ferrovane_lib=error,ferrovane_lib::backup=debug": the target
// "ferrovane_lib::backup::copy" matches both, and the longer prefix gives debug.
// "ferrovane_lib::config" matches only the first and gets error; a target outside ferrovane_lib
// keeps the default, info.
bool LogFilter::enabled(LogLevel level, std::string_view target) const {
    int threshold = m_default;
    std::size_t best = 0;
    bool found = false;
    for (const auto& [prefix, prefix_level] : m_targets) {
        // Later directives for the same target override earlier ones.
        if (target_matches(target, prefix) && (!found || prefix.size() >= best)) {
            best = prefix.size();
            threshold = prefix_level;
            found = true;
        }
    }
    return static_cast<int>(level) <= threshold;
}

// ---- sink ------------------------------------------------------------------

DailyFileSink::DailyFileSink(std::filesystem::path folder, LogFilter filter, Clock clock)
    : m_folder(std::move(folder)), m_filter(std::move(filter)), m_clock(std::move(clock)) {
    // Calling an empty std::function throws, so a missing clock is replaced by the system clock.
    if (!m_clock) m_clock = [] { return std::chrono::system_clock::now(); };
}

DailyFileSink::~DailyFileSink() {
    if (m_fd >= 0) ::close(m_fd);
}

Result<std::shared_ptr<DailyFileSink>> DailyFileSink::create(std::filesystem::path folder,
                                                             LogFilter filter, Clock clock) {
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<DailyFileSink> sink(
        new DailyFileSink(std::move(folder), std::move(filter), std::move(clock)));
    // No other thread knows the sink yet; the lock is taken to keep the rule that open_locked()
    // runs with m_mutex held.
    std::lock_guard guard(sink->m_mutex);
    TRY(sink->open_locked(file_name_for(sink->m_clock())));
    return sink;
}

// The new file is opened before the old one is closed. On failure the descriptor and name stay as
// they were, so the next line tries the open again.
Result<void> DailyFileSink::open_locked(const std::string& name) {
    if (m_fd >= 0 && name == m_open_name) return ok();
    std::filesystem::path path = m_folder / name;
    // O_NONBLOCK keeps the open from hanging if the name is a FIFO without a reader, and O_CLOEXEC
    // keeps the descriptor out of programs started later. Mode 0600 applies only when the file is
    // created.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                    0600);
    if (fd < 0) return make_error(errno_text(errno), ErrorKind::Io);
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
    m_open_name = name;
    return ok();
}

std::string DailyFileSink::file_name_for(SystemTime time) {
    return std::string(LOG_FILE_PREFIX) + "." + format_time(time, "%Y-%m-%d", TimeZone::Utc);
}

std::string DailyFileSink::format_line(SystemTime time, LogLevel level, std::string_view target,
                                       std::string_view message,
                                       const std::vector<LogField>& fields) {
    // floor() rounds down even for times before 1970, so the fraction stays within 0 to 999999.
    // Padding to six digits keeps its value: 1234 microseconds print as 001234.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                      time - std::chrono::floor<std::chrono::seconds>(time))
                      .count();
    std::array<char, 24> fraction{};
    std::snprintf(fraction.data(), fraction.size(), "%06lld", static_cast<long long>(micros));
    std::string line = format_time(time, "%Y-%m-%dT%H:%M:%S", TimeZone::Utc);
    line += '.';
    line += fraction.data();
    line += "Z ";
    line += level_text(level);
    line += ' ';
    line += target;
    line += ": ";
    // Line breaks in the message become spaces so that a record stays on one line; those in field
    // values are escaped by debug_quoted().
    for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
    for (const auto& field : fields) {
        line += ' ';
        line += field.key;
        line += '=';
        line += needs_quotes(field.value) ? debug_quoted(field.value) : field.value;
    }
    return line;
}

// Takes no lock: m_filter is not changed after construction.
bool DailyFileSink::enabled(LogLevel level, std::string_view target) const {
    return m_filter.enabled(level, target);
}

void DailyFileSink::write(LogLevel level, std::string_view target, std::string_view message,
                          const std::vector<LogField>& fields) {
    if (!enabled(level, target)) return;
    // One clock reading serves both the time stamp and the file name, so a line stamped just
    // before midnight goes to that day's file even if it is written after it.
    SystemTime now = m_clock();
    std::string line = format_line(now, level, target, message, fields);
    line += '\n';
    std::string name = file_name_for(now);
    // Lines may reach the lock out of time order; one from the day before then makes open_locked()
    // switch back to the older file.
    std::lock_guard guard(m_mutex);
    if (!open_locked(name)) return;
    // O_APPEND with one write per line keeps lines whole across threads.
    (void)write_all(system_file_ops(), m_fd, line);
}

Result<void> setup_logging() {
    static std::atomic<bool> installed{false};
    if (installed.load()) return ok();

    auto folder = logs_dir();
    if (!folder) return make_error("Failed to get config directory", ErrorKind::Io);
    // Must come before create(), since opening with O_CREAT makes the file but not its folders.
    if (auto created = create_private_dirs(*folder); !created)
        return created.error().prefixed("Failed to create log directory: ");
    auto sink = DailyFileSink::create(*folder, LogFilter::from_environment());
    if (!sink) return sink.error().prefixed("Failed to open log file: ");
    // Two first calls at once can both get this far. exchange() returns false to just one of them,
    // which installs its sink; the other drops its own, closing that file.
    if (installed.exchange(true)) return ok();
    install_log_sink(std::move(sink).value());
    // Logged after the installation so that the line goes to the new sink, where the filter still
    // applies to it.
    log(LogLevel::Info, TARGET, "Logging initialized at " + debug_quoted(folder->string()));
    return ok();
}

}  // namespace fv::shell
