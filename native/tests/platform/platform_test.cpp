/*
 * Exercises the desktop services one by one: icon pixels, window permissions, the autostart entry,
 * bridge messages and their origin, built-in app data, notifications and opening an address. The
 * bridge tests cover a message's way in, from parsing to the key check, and the encoding of the
 * answer. Some tests change process-wide state, such as the configuration home or the D-Bus
 * address, so they should not share a process with tests running in parallel.
 */
#include "platform/app_config.hpp"
#include "platform/autostart.hpp"
#include "platform/bridge.hpp"
#include "platform/browser.hpp"
#include "platform/icon.hpp"
#include "platform/notifications.hpp"
#include "platform/permissions.hpp"
#include "platform/updater/minisign.hpp"

#include "support/captured_log.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using namespace fv::platform;

TEST(DefaultIcon, IsA32By32RgbaTileWithABrassCentreAndSoftCorners) {
    const auto pixels = default_icon_rgba();
    // 32 rows of 32 pixels at 4 bytes each make 4096 bytes.
    ASSERT_EQ(pixels.size(), 4096u);
    // Rows are stored from the top, four bytes per pixel in the order red, green, blue, alpha.
    // Pixel (16, 2) starts at (2 * 32 + 16) * 4 = 320.
    auto pixel = [&](int x, int y) {
        const auto at = static_cast<std::size_t>((y * ICON_SIZE + x) * 4);
        return std::array{pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]};
    };
    EXPECT_EQ(pixel(16, 16), (std::array<std::uint8_t, 4>{0xD9, 0xA4, 0x41, 255}));
    EXPECT_EQ(pixel(16, 2), (std::array<std::uint8_t, 4>{0x1A, 0x1A, 0x17, 255}));
    EXPECT_EQ(pixel(0, 0)[3], 0);      // outside the rounded corner
    const auto edge = pixel(1, 2)[3];  // on the corner's curve
    // Only a partly transparent value passes, so a corner cut with hard steps between 0 and 255
    // would fail here.
    EXPECT_GT(edge, 0);
    EXPECT_LT(edge, 255);
}

TEST(Permissions, GrantTheMainWindowsPageItsServicesAndNothingThatChangesWindows) {
    struct Case {
        const char* window;
        ContentOrigin origin;
        const char* service;
        const char* command;
        bool allowed;
    };
    // All three of window name, origin and command have to match. The last three rows change just
    // the origin or the window from the permitted app.version call, and "Main" shows that the
    // window name is case-sensitive.
    const Case cases[] = {
        {"main", ContentOrigin::Local, "app", "version", true},
        {"main", ContentOrigin::Local, "dialog", "open", true},
        {"main", ContentOrigin::Local, "dialog", "message", true},
        {"main", ContentOrigin::Local, "autostart", "is_enabled", true},
        {"main", ContentOrigin::Local, "autostart", "enable", true},
        {"main", ContentOrigin::Local, "autostart", "disable", true},
        {"main", ContentOrigin::Local, "event", "listen", true},
        {"main", ContentOrigin::Local, "notification", "notify", true},
        {"main", ContentOrigin::Local, "window", "set_focus", false},
        {"main", ContentOrigin::Local, "window", "hide", false},
        {"main", ContentOrigin::Local, "updater", "check", false},
        {"main", ContentOrigin::Local, "updater", "install", false},
        {"main", ContentOrigin::Remote, "app", "version", false},
        {"other", ContentOrigin::Local, "app", "version", false},
        {"Main", ContentOrigin::Local, "app", "version", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " " + c.service + "." + c.command);
        EXPECT_EQ(is_permitted(c.window, c.origin, c.service, c.command), c.allowed);
    }
    // The refusal names the call as service.command, the same form the trace above uses.
    EXPECT_NE(refusal_text("window", "set_focus").find("window.set_focus not allowed"),
              std::string::npos);
}

TEST(Autostart, EnableWritesTheDesktopEntryAndDisableRemovesIt) {
    // The scoped home moves the configuration folder into a temporary directory, so the test does
    // not touch the autostart entry of the user who runs it. It has to be in place before the
    // first autostart call.
    fv::test::ScopedConfigHome home;
    const fs::path entry = home.path() / "config" / "autostart" / "FerroVane.desktop";
    EXPECT_EQ(autostart_entry_path().value(), entry);

    // A missing entry is a plain "not enabled", not an error.
    EXPECT_FALSE(autostart_is_enabled().value());
    ASSERT_TRUE(autostart_enable("/opt/ferrovane/ferrovane").has_value());
    EXPECT_TRUE(autostart_is_enabled().value());
    // The whole file is compared, so any change to the entry, even in the order of its lines, has
    // to be made here too. The --minimized argument is added by the entry text, not by the caller.
    EXPECT_EQ(fv::test::read_file(entry),
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=FerroVane\n"
              "Comment=FerroVane startup script\nExec=/opt/ferrovane/ferrovane --minimized\n"
              "StartupNotify=false\nTerminal=false\n");

    ASSERT_TRUE(autostart_disable().has_value());
    EXPECT_FALSE(autostart_is_enabled().value());
    EXPECT_TRUE(autostart_disable().has_value()) << "removing a missing entry succeeds";
}

TEST(Autostart, QuotesProgramPathsThatWouldBeSplitOrExpanded) {
    // A space forces double quotes. A dollar sign also needs a backslash inside them, and that
    // backslash is itself doubled because desktop entry strings are unescaped once before the
    // command line is split: the file holds \\$HOME, which is read as \$HOME. A percent sign
    // starts a field code in Exec, so it is doubled, but it needs no quotes.
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/Ferro Vane/ferrovane", "Exec=\"/opt/Ferro Vane/ferrovane\" --minimized"},
        {"/opt/$HOME/ferrovane", "Exec=\"/opt/\\\\$HOME/ferrovane\" --minimized"},
        {"/opt/100%/ferrovane", "Exec=/opt/100%%/ferrovane --minimized"},
    };
    for (const auto& [program, line] : cases) {
        SCOPED_TRACE(program);
        // The added line break makes the match reach the end of the line, so extra text after
        // --minimized would fail.
        EXPECT_NE(autostart_entry_text(program).find(std::string(line) + "\n"), std::string::npos)
            << autostart_entry_text(program);
    }
}

TEST(Autostart, ReportsAFolderThatCannotBeCreated) {
    fv::test::ScopedConfigHome home;
    // A regular file under the folder's name makes creation fail whatever the user's rights, so
    // this also holds when the tests run as root.
    fv::test::write_file(home.path() / "config" / "autostart", "a file where the folder belongs");
    auto enabled = autostart_enable("/opt/ferrovane/ferrovane");
    ASSERT_FALSE(enabled.has_value());
    EXPECT_NE(enabled.error().message.find("Failed to create the autostart folder"),
              std::string::npos);
}

TEST(BridgeMessages, ParseCommandsAndServiceCallsAndRefuseMalformedOnes) {
    auto command =
        parse_bridge_message(R"({"kind":"command","cmd":"get_job","args":{"jobId":"a"}})");
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(command->kind, BridgeRequest::Kind::Command);
    EXPECT_EQ(command->name, "get_job");
    // The arguments are handed on as JSON text, not as a parsed value, and each command reads them
    // itself.
    EXPECT_EQ(command->args_json, R"({"jobId":"a"})");

    auto service =
        parse_bridge_message(R"({"kind":"service","service":"dialog","command":"open"})");
    ASSERT_TRUE(service.has_value());
    EXPECT_EQ(service->kind, BridgeRequest::Kind::Service);
    EXPECT_EQ(service->service, "dialog");
    EXPECT_EQ(service->name, "open");
    // A call without args gets an empty object, so a handler can parse args_json without checking
    // for an empty string first.
    EXPECT_EQ(service->args_json, "{}");

    // In order: no text, not an object, cut short, no command name, a name that is not a string, a
    // service call without its command, and an unknown kind.
    for (const char* bad :
         {"", "[]", "{", R"({"kind":"command"})", R"({"kind":"command","cmd":1})",
          R"({"kind":"service","service":"app"})", R"({"kind":"other","cmd":"x"})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_bridge_message(bad).has_value());
    }
}

TEST(BridgeMessages, ArgumentsNestedBeyondTheReadersLimitAreRefused) {
    // The brackets balance and the two closing braces end args and the message, so the text is
    // well-formed JSON and depth is the sole reason to refuse it. A recursive reader without a
    // limit could run out of stack on 50,000 levels.
    std::string deep = R"({"kind":"command","cmd":"update_job","args":{"job":)";
    for (int i = 0; i < 50'000; ++i) deep += '[';
    for (int i = 0; i < 50'000; ++i) deep += ']';
    deep += "}}";
    auto parsed = parse_bridge_message(deep);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, "Malformed bridge message: recursion limit exceeded");
}

TEST(BridgeMessages, OnlyMessagesSignedWithTheWindowsKeyPass) {
    const std::string key = new_bridge_key();
    EXPECT_EQ(key.size(), 32u);
    // Each call makes a new key, so a window has to keep the one its script was built with.
    EXPECT_NE(key, new_bridge_key());
    // The key is pasted into a single-quoted script literal, so it must not contain quotes,
    // backslashes or line breaks.
    EXPECT_NE(bridge_script(key).find("const key = '" + key + "';"), std::string::npos);
    struct Case {
        std::string message;
        bool passes;
    };
    // The fourth row has a key of the right length but shifted by one character, so comparing
    // lengths alone would not do. The last row has a number where a string belongs.
    const Case cases[] = {
        {R"({"kind":"command","cmd":"get_jobs","key":")" + key + R"("})", true},
        {R"({"kind":"command","cmd":"get_jobs"})", false},
        {R"({"kind":"command","cmd":"get_jobs","key":""})", false},
        {R"({"kind":"command","cmd":"get_jobs","key":")" + key.substr(1) + R"(0"})", false},
        {R"({"kind":"command","cmd":"get_jobs","key":7})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto request = parse_bridge_message(c.message);
        // Parsing succeeds even when the key is missing or has the wrong type. Refusing the
        // message is left to has_bridge_key, which callers must therefore ask before they act on a
        // request.
        ASSERT_TRUE(request.has_value()) << request.error().message;
        EXPECT_EQ(has_bridge_key(*request, key), c.passes);
    }
}

TEST(BridgeOrigin, OnlyTheLocalhostHostOfOurSchemeIsOurs) {
    struct Case {
        const char* uri;
        bool ours;
    };
    // The host has to end right after localhost, with a slash, a question mark or the end of the
    // text. A longer host name, a port or a user part makes it another origin, and so does a
    // missing double slash.
    const Case cases[] = {
        {"ferrovane://localhost/", true},
        {"ferrovane://localhost/index.html", true},
        {"ferrovane://localhost", true},
        {"ferrovane://localhost?x", true},
        {"ferrovane://evil.example/", false},
        {"ferrovane://localhost.evil.example/", false},
        {"ferrovane://localhost:8080/", false},
        {"ferrovane://user@localhost/", false},
        {"ferrovane:localhost/", false},
        {"https://localhost/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(is_app_uri(c.uri), c.ours);
    }
}

TEST(BridgeMessages, AnswersCarryTheValueOrThePlainErrorText) {
    EXPECT_EQ(encode_bridge_answer(nlohmann::ordered_json::array()), R"({"ok":[]})");
    EXPECT_EQ(encode_bridge_answer(nlohmann::ordered_json(nullptr)), R"({"ok":null})");
    EXPECT_EQ(encode_bridge_answer(fv::make_error("Job not found")),
              R"({"error":"Job not found"})");
    // A text with a line break or invalid UTF-8 still makes one valid answer.
    EXPECT_EQ(encode_bridge_answer(fv::make_error("Source folder not found: /x\n\nHint")),
              R"({"error":"Source folder not found: /x\n\nHint"})");
    // The byte 0xFF never occurs in UTF-8, and nlohmann's dump throws on such text by default. The
    // encoder has to choose another way of handling it for an answer to come out at all.
    const auto replaced =
        encode_bridge_answer(nlohmann::ordered_json(std::string("bad \xff byte")));
    // With exceptions turned off, parse returns a discarded value for invalid JSON, and that is
    // what is tested here.
    EXPECT_FALSE(nlohmann::json::parse(replaced, nullptr, false).is_discarded());
}

TEST(AppConfig, IdentityAndUpdaterData) {
    // The expected values are written out, so a new release has to change the version here as
    // well.
    EXPECT_EQ(VERSION, "1.1.0");
    EXPECT_EQ(IDENTIFIER, "com.ferrovane.desktop");
    EXPECT_EQ(DESCRIPTION.size(), 60u);
    EXPECT_TRUE(update_endpoint().starts_with("https://"));
    EXPECT_TRUE(update_endpoint().ends_with("/showcase/apps/ferrovane/latest.json"));
    EXPECT_EQ(update_public_key().size(), 152u);
    // The built-in key is a usable minisign key, or no update could ever install.
    auto key = updater::decode_public_key(update_public_key());
    EXPECT_TRUE(key) << key.error().message;
}

TEST(DesktopNotifications, ANoticeThatCannotBeShownIsLoggedAtDebugLevel) {
    // No notification server can answer on a bus that does not exist.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    const std::optional<std::string> saved_bus =
        bus ? std::optional<std::string>(bus) : std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ferrovane-test-bus", 1);
    struct Case {
        const char* name;
        bool set_up;
    };
    // The order matters: nothing here undoes init_notifications, so the case without set-up has to
    // come first.
    for (const Case& c :
         {Case{"before the service is set up", false}, Case{"no notification server", true}}) {
        SCOPED_TRACE(c.name);
        if (c.set_up) init_notifications();
        // Capturing starts after the set-up, so the counts below cover just what show_notification
        // logs.
        fv::test::CapturedLog log;
        show_notification("Backup Complete: Docs", "3 files backed up, 7 skipped (12s)");
        const auto debug = log.lines(fv::LogLevel::Debug);
        ASSERT_EQ(debug.size(), 1u) << testing::PrintToString(log.lines());
        EXPECT_TRUE(debug[0].starts_with("Failed to show OS notification error=")) << debug[0];
        // The line must be longer than its prefix, so an empty error text fails. The text itself
        // depends on the system and is not compared.
        EXPECT_GT(debug[0].size(), std::string("Failed to show OS notification error=").size());
        EXPECT_EQ(log.lines().size(), 1u);
    }
    // A variable that was not set is removed again, since an empty address is not the same as
    // none.
    if (saved_bus) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus->c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

TEST(DesktopBrowser, AnAddressNothingHandlesIsRefusedWithTheSystemsText) {
    DesktopBrowser browser;
    auto opened = browser.open("ferrovane-no-such-scheme://sign-in");
    ASSERT_FALSE(opened.has_value());
    // The wording comes from the desktop and varies, so the test asks only that there is some.
    EXPECT_FALSE(opened.error().message.empty());
}
