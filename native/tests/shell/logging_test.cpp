/*
 * Tests logging from the filter up to the process-wide log. A filter decides by level and target
 * whether an entry is kept, the daily sink applies it and appends to a file named after the UTC
 * day, and set-up points the process-wide log at a folder below the configuration home. The set-up
 * tests change state shared by the whole process, so the failing one has to stay ahead of the
 * successful one.
 */
#include "shell/logging.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace fv::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

TEST(LogFilter, ParsesLevelsAndMostSpecificTargetWins) {
    struct Probe {
        LogLevel level;
        const char* target;
        bool expected;
    };
    // A filter is a comma-separated list of levels and `target=level` pairs. With
    // `ferrovane_lib=info,ferrovane_lib::backup=debug`, a debug entry for `ferrovane_lib::backup`
    // passes, but one for `ferrovane_lib::backup_extra` does not: sharing leading letters is not
    // enough, so the `ferrovane_lib` rule applies.
    struct Case {
        const char* text;
        std::vector<Probe> probes;
    } cases[] = {
        {"", {{LogLevel::Info, "ferrovane_lib::config", true}, {LogLevel::Debug, "x", false}}},
        {"not a filter",
         {{LogLevel::Info, "ferrovane_lib", true}, {LogLevel::Debug, "ferrovane_lib", false}}},
        {"debug", {{LogLevel::Debug, "ferrovane_lib::backup", true}}},
        {"warn", {{LogLevel::Info, "ferrovane_lib::backup", false}, {LogLevel::Warn, "a", true}}},
        {"ferrovane_lib::drive_monitor=debug",
         {{LogLevel::Debug, "ferrovane_lib::drive_monitor", true},
          {LogLevel::Debug, "ferrovane_lib::backup", false},
          {LogLevel::Info, "ferrovane_lib::backup", true}}},
        {"error,ferrovane_lib=info,ferrovane_lib::backup=debug",
         {{LogLevel::Debug, "ferrovane_lib::backup", true},
          {LogLevel::Debug, "ferrovane_lib::backup_extra", false},
          {LogLevel::Info, "ferrovane_lib::config", true},
          {LogLevel::Info, "other", false},
          {LogLevel::Error, "other", true}}},
        {"ferrovane_lib::config=off", {{LogLevel::Error, "ferrovane_lib::config", false}}},
        {"info,foo=loud", {{LogLevel::Debug, "foo", false}, {LogLevel::Info, "foo", true}}},
        {"TRACE", {{LogLevel::Debug, "any", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // If parsing yields no filter, the default one stands in, which keeps Info and drops
        // Debug.
        LogFilter filter = LogFilter::parse(c.text).value_or(LogFilter{});
        for (const auto& probe : c.probes) {
            SCOPED_TRACE(probe.target);
            EXPECT_EQ(filter.enabled(probe.level, probe.target), probe.expected);
        }
    }
}

TEST(DailyFileSink, WritesPlainLinesIntoTheFileOfEachUtcDay) {
    test::TempDir dir;
    // One second before midnight, so the two seconds added later lead to 00:00:01 on the next day.
    SystemTime now = sys_days{2025y / January / 2} + hours{23} + minutes{59} + seconds{59};
    // The clock captures `now` by reference, so changing the variable moves the sink's time
    // without any waiting.
    auto sink = DailyFileSink::create(dir.path(), LogFilter{}, [&] { return now; });
    ASSERT_TRUE(sink.has_value()) << sink.error().message;
    (*sink)->write(LogLevel::Info, "ferrovane_lib::backup", "Backup started",
                   {{"job_id", "j1"}, {"path", "/a b/\"c\""}});
    (*sink)->write(LogLevel::Debug, "ferrovane_lib::backup", "dropped", {});
    now += seconds{2};
    (*sink)->write(LogLevel::Warn, "ferrovane_lib::config", "after midnight", {});

    // The sink is still open here, so a line must have reached the file by the time `write`
    // returns.
    std::string first = test::read_file(dir / "backup.log.2025-01-02");
    // `j1` stays bare, while the path is quoted and escaped because it holds a blank and quotes.
    // The debug entry must be absent.
    EXPECT_EQ(first,
              "2025-01-02T23:59:59.000000Z  INFO ferrovane_lib::backup: Backup started "
              "job_id=j1 path=\"/a b/\\\"c\\\"\"\n");
    // This is the character that starts terminal colour codes.
    EXPECT_EQ(first.find('\x1b'), std::string::npos);
    EXPECT_EQ(test::read_file(dir / "backup.log.2025-01-03"),
              "2025-01-03T00:00:01.000000Z  WARN ferrovane_lib::config: after midnight\n");
}

TEST(DailyFileSink, AppendsToAnExistingDayFile) {
    test::TempDir dir;
    SystemTime now = sys_days{2025y / March / 4};
    test::write_file(dir / "backup.log.2025-03-04", "earlier line\n");
    auto sink = DailyFileSink::create(dir.path(), LogFilter{}, [&] { return now; });
    ASSERT_TRUE(sink.has_value());
    (*sink)->write(LogLevel::Error, "ferrovane_lib", "boom", {});
    EXPECT_EQ(test::read_file(dir / "backup.log.2025-03-04"),
              "earlier line\n2025-03-04T00:00:00.000000Z ERROR ferrovane_lib: boom\n");
}

// Runs before the successful set-up below: a failed set-up installs nothing.
TEST(SetupLogging, ReportsLogFolderThatCannotBeCreated) {
    test::ScopedConfigHome home;
    // A plain file takes the place of the folder that should hold the logs, so creating anything
    // below it fails.
    test::write_file(home.path() / "config" / "FerroVane", "a file");
    auto result = setup_logging();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Failed to create log directory: Not a directory");
}

TEST(SetupLogging, CreatesFolderAndLogsEscapedPath) {
    test::ScopedConfigHome home;
    fs::path config = home.path() / "odd\"dir\\x";
    // Must come before `setup_logging`, which derives the log folder from this variable.
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ASSERT_TRUE(setup_logging().has_value());
    fs::path logs = config / "FerroVane" / "logs";
    // Every day's file: a test that runs across midnight writes two.
    auto logged = [&] {
        flush_log();
        std::string all;
        for (const auto& entry : fs::directory_iterator(logs))
            if (entry.is_regular_file()) all += test::read_file(entry.path());
        return all;
    };
    std::string text = logged();
    std::string quoted = debug_quoted(logs.string());
    // Checks the quoting helper on its own first; otherwise the next comparison could succeed with
    // the same unescaped path on both sides.
    EXPECT_NE(quoted.find("odd\\\"dir\\\\x"), std::string::npos);
    EXPECT_NE(text.find("INFO ferrovane_lib::logging: Logging initialized at " + quoted),
              std::string::npos)
        << text;
    // The process-wide destination is now the file.
    log(LogLevel::Info, "ferrovane_lib::config", "second line");
    EXPECT_NE(logged().find("second line"), std::string::npos);
}

}  // namespace
}  // namespace fv::shell
