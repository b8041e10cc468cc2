// The updater against a real HTTPS server on 127.0.0.1 (a certificate made
// for the test), with a throwaway minisign key pair, replacing a copy of a
// small program in a temporary folder.
#include "platform/updater/updater.hpp"
#include "shell/application.hpp"
#include "shell/recording_app.hpp"
#include "signing_key.hpp"
#include "support/https_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace fv::platform::updater {
namespace {

namespace fs = std::filesystem;
using fv::test::HttpsServer;
using fv::test::names_in;
using fv::test::read_file;
using fv::test::Reply;
using fv::test::TempDir;
using nlohmann::ordered_json;
using test::base64_decode;
using test::base64_encode;
using test::SignatureForm;
using test::SigningKey;

// The fixture serves these two paths in SetUp(). A test that needs another answer sets the route
// for the same path again and relies on the later one winning.
constexpr std::string_view MANIFEST_PATH = "/showcase/apps/ferrovane/latest.json";
constexpr std::string_view PACKAGE_PATH = "/releases/1.2.0/ferrovane";

// Holds a handler until the test is done with it: a server that stalls.
class Gate {
public:
    // Opening on destruction lets a handler still held in wait() finish even when a failed
    // assertion leaves the test early.
    ~Gate() { open(); }
    void open() {
        std::lock_guard lock(m_mutex);
        // Set under the mutex, so a waiter cannot miss it between testing the flag and going to
        // sleep. Nothing sets it back: once opened, a gate holds no later request.
        m_open = true;
        m_cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(m_mutex);
        // The predicate lets a caller through at once when the gate is already open, and ignores
        // spurious wakeups. The 300 seconds are a last resort, well beyond the 1 second after
        // which a stalled transfer is given up.
        m_cv.wait_for(lock, std::chrono::seconds(300), [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

std::string manifest(std::string_view version, std::string_view url, std::string_view signature,
                     std::optional<std::string> notes = std::nullopt) {
    ordered_json m;
    m["version"] = version;
    // Left out altogether when not given, not written as null, so tests can serve a manifest
    // without the field.
    if (notes) m["notes"] = *notes;
    m["pub_date"] = "2025-01-31T12:00:00Z";
    m["platforms"]["linux-x86_64"]["url"] = url;
    m["platforms"]["linux-x86_64"]["signature"] = signature;
    return m.dump();
}

// Rewrites one line of a signature file.
std::string with_line(const std::string& signature, std::size_t index, const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < signature.size()) {
        std::size_t end = signature.find('\n', start);
        lines.push_back(signature.substr(start, end - start));
        start = end + 1;
    }
    lines.at(index) = text;
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

std::string signature_line(const std::string& signature) {
    std::size_t start = signature.find('\n') + 1;
    return signature.substr(start, signature.find('\n', start) - start);
}

// Every test gets its own server, folder and copy of the old program, with a good update already
// on offer; a test then changes what it needs. The two key pairs are shared by the whole suite.
class Updates : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Runs once for each suite, so also for the derived one: it makes new pairs after the
        // earlier suite's teardown deleted its own.
        key = new SigningKey();
        other_key = new SigningKey();
    }
    static void TearDownTestSuite() {
        delete key;
        delete other_key;
    }

    void SetUp() override {
        fs::copy_file(FV_UPDATE_PROBE_OLD, program);
        old_program = read_file(program);
        // Has to be loaded before the two calls below: the package route and the signature in the
        // manifest are both made from these bytes.
        new_program = read_file(FV_UPDATE_PROBE_NEW);
        serve_package(new_program);
        serve_manifest(
            manifest("1.2.0", server.url(PACKAGE_PATH), key->sign(new_program), "Faster copies"));
    }

    // The limits only end a transfer that never goes on: a loaded machine
    // may keep the local server from answering for seconds.
    UpdaterSettings settings() const {
        // The public key belongs to `key`, so packages signed with `other_key` are foreign. The
        // server's certificate is made for the test, hence its own ca_file. The size limit is
        // 67108864 bytes, the number an error text below quotes.
        return UpdaterSettings{
            .endpoint = server.url(MANIFEST_PATH),
            .public_key = key->public_key_base64(),
            .running_version = "1.1.0",
            .executable = program,
            .ca_file = server.ca_file(),
            .connect_timeout = std::chrono::seconds(60),
            .check_timeout = std::chrono::seconds(120),
            .stall_timeout = std::chrono::seconds(60),
            .max_package_size = 64 * 1024 * 1024,
        };
    }
    // For a server held at its gate: the stall ends the transfer soon.
    UpdaterSettings settings_for_a_stalled_server() const {
        UpdaterSettings s = settings();
        s.stall_timeout = std::chrono::seconds(1);
        return s;
    }

    void serve_manifest(std::string text, int status = 200) {
        // Copies the text and status into the handler, which runs later, when this call's
        // arguments are gone.
        server.route("GET", std::string(MANIFEST_PATH), [text, status](const auto&) {
            return Reply{status, {{"Content-Type", "application/json"}}, text};
        });
    }
    void serve_package(std::string bytes) {
        server.route("GET", std::string(PACKAGE_PATH), [bytes](const auto&) {
            return Reply{200, {{"Content-Type", "application/octet-stream"}}, bytes};
        });
    }

    std::shared_ptr<shell::Updater> make_updater(const UpdaterSettings& s) {
        // Replaces the service of an earlier call. It is kept in the fixture so that it is still
        // there while the caller uses the updater.
        service.emplace(s);
        auto made = service->updater();
        EXPECT_TRUE(made) << made.error().message;
        return made ? *made : nullptr;
    }

    Result<std::optional<shell::UpdateOffer>> check() {
        return make_updater(settings())->check({});
    }

    // Checks, then downloads and installs what is offered, counting bytes.
    Result<void> install(const UpdaterSettings& s, std::uint64_t* received = nullptr) {
        // An error can come from the check, from a manifest without an offer, or from the download
        // and installation, so callers compare the text to learn which step refused. `received` is
        // added to and not reset; the caller starts it at 0.
        auto updater = make_updater(s);
        auto offer = TRY(updater->check({}));
        if (!offer) return make_error("no offer");
        return updater->download_and_install(
            *offer,
            [&](std::uint64_t chunk, std::optional<std::uint64_t>) {
                if (received) *received += chunk;
            },
            {});
    }
    Result<void> install() { return install(settings()); }

    std::string run_program() {
        // The probe prints its version and arguments, so the output tells which of the two
        // programs ran and that the file can still be executed.
        return fv::test::run_command(fv::test::shell_quote(program.string()) + " --minimized").out;
    }

    // The program folder after a refused update: the old program, alone, still running.
    void expect_untouched() {
        EXPECT_EQ(read_file(program), old_program);
        // A partial download or a backup left behind would show up as a second name.
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ferrovane"});
        EXPECT_EQ(run_program(), "version 1.1.0 --minimized\n");
    }

    static inline SigningKey* key = nullptr;
    static inline SigningKey* other_key = nullptr;
    HttpsServer server;
    Gate gate;  // after the server: opened before the server stops
    TempDir dir;
    // Built from `dir`, so it must be declared after it: members are initialised in the order of
    // declaration.
    const fs::path program = dir / "ferrovane";
    std::string old_program, new_program;
    std::optional<UpdaterService> service;
};

TEST_F(Updates, OffersOnlyANewerVersionAndReadsTheManifestStrictly) {
    const std::string url = server.url(PACKAGE_PATH);
    const std::string sig = key->sign(new_program);
    struct Case {
        const char* name;
        std::string manifest;
        int status;
        std::string outcome;  // "none", "offer <version>", or the start of the error text
    };
    // The running version is 1.1.0. By semantic versioning a pre-release ranks below its release,
    // so 1.1.0-rc.1 is older while 1.2.0-beta.1 is newer, and build metadata does not count, so
    // 1.1.0+7 is equal. A leading v is accepted and dropped from the offer, but 1.2 with two parts
    // is malformed. A plain http package address is already refused at the check, before any
    // download.
    const std::vector<Case> cases = {
        {"newer", manifest("1.2.0", url, sig, "Faster copies"), 200, "offer 1.2.0"},
        {"newer with a v", manifest("v1.2.0", url, sig), 200, "offer 1.2.0"},
        {"newer pre-release", manifest("1.2.0-beta.1", url, sig), 200, "offer 1.2.0-beta.1"},
        {"equal", manifest("1.1.0", url, sig), 200, "none"},
        {"equal but for build metadata", manifest("1.1.0+7", url, sig), 200, "none"},
        {"pre-release of the running version", manifest("1.1.0-rc.1", url, sig), 200, "none"},
        {"lower", manifest("1.0.9", url, sig), 200, "none"},
        {"malformed version", manifest("1.2", url, sig), 200,
         "Invalid update manifest: `1.2` is not a valid version"},
        {"not JSON", "<html>Service Unavailable</html>", 200,
         "Invalid update manifest: expected value at line 1 column 1"},
        {"no version", R"({"platforms":{}})", 200,
         "Invalid update manifest: missing field `version`"},
        {"no platforms", R"({"version":"1.2.0"})", 200,
         "Invalid update manifest: missing field `platforms`"},
        {"no package for this platform",
         R"({"version":"1.2.0","platforms":{"windows-x86_64":{"url":"https://h/x","signature":"s"}}})",
         200, "The update manifest offers no package for linux-x86_64"},
        {"package over plain http", manifest("1.2.0", "http://127.0.0.1/ferrovane", sig), 200,
         "The update package's address is not https: http://127.0.0.1/ferrovane"},
        {"not found", "", 404, "The update server answered 404 Not Found"},
        {"server error", "oops", 500, "The update server answered 500 Internal Server Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve_manifest(c.manifest, c.status);
        auto checked = check();
        std::string outcome;
        // check() has three outcomes: an error, success without an offer, and success with one.
        // They are folded into one text so that the table can hold them all.
        if (!checked) {
            outcome = checked.error().message;
        } else if (!*checked) {
            outcome = "none";
        } else {
            outcome = "offer " + (*checked)->version;
        }
        EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << outcome;
    }
}

TEST_F(Updates, AnOfferCarriesTheNotesAddressAndSignature) {
    auto checked = check();
    ASSERT_TRUE(checked) << checked.error().message;
    ASSERT_TRUE(*checked);
    EXPECT_EQ((*checked)->notes, "Faster copies");
    EXPECT_EQ((*checked)->url, server.url(PACKAGE_PATH));
    // The default trusted comment carries a fixed timestamp, so the whole file comes out the same
    // as in SetUp(), not just the signature.
    EXPECT_EQ((*checked)->signature, key->sign(new_program));  // Ed25519 signs deterministically
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.header("Accept"), "application/json");
}

TEST_F(Updates, FollowsHttpsRedirectsOnlyAndFailsFastWithoutAServer) {
    server.route("GET", "/moved", [&](const auto&) {
        return Reply{302, {{"Location", server.url(MANIFEST_PATH)}}, ""};
    });
    server.route("GET", "/downgraded", [&](const auto&) {
        return Reply{302,
                     {{"Location", "http://127.0.0.1:" + std::to_string(server.port()) +
                                       std::string(MANIFEST_PATH)}},
                     ""};
    });
    UpdaterSettings s = settings();
    s.endpoint = server.url("/moved");
    auto moved = make_updater(s)->check({});
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_TRUE(*moved);

    s.endpoint = server.url("/downgraded");
    auto downgraded = make_updater(s)->check({});
    ASSERT_FALSE(downgraded);
    EXPECT_TRUE(downgraded.error().message.starts_with("Could not reach the update server: "))
        << downgraded.error().message;

    // Nothing listens on port 1 of the loopback host.
    s.endpoint = "https://127.0.0.1:1" + std::string(MANIFEST_PATH);
    auto unreachable = make_updater(s)->check({});
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().message.starts_with(
        "Could not reach the update server: Couldn't connect to server"))
        << unreachable.error().message;
}

TEST_F(Updates, AServerThatStallsEndsTheCheck) {
    server.route("GET", std::string(MANIFEST_PATH), [&](const auto&) {
        gate.wait();
        return Reply{200, {}, "{}"};
    });
    // Three limits are in play: the 1 second stall limit ends the transfer, long before the 120
    // seconds for the whole check or the 300 seconds after which the gate gives up.
    auto checked = make_updater(settings_for_a_stalled_server())->check({});
    gate.open();
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().message.starts_with("Could not reach the update server: "))
        << checked.error().message;
}

TEST_F(Updates, RefusesTheSettingsThatCannotMakeAnUpdater) {
    struct Case {
        const char* name;
        std::function<void(UpdaterSettings&)> change;
        const char* error;
    };
    const Case cases[] = {
        {"no key", [](UpdaterSettings& s) { s.public_key = ""; },
         "Invalid update public key: no key is configured"},
        {"garbage key", [](UpdaterSettings& s) { s.public_key = "AAAA"; },
         "Invalid update public key: the key line is not a minisign key"},
        {"plain http endpoint",
         [](UpdaterSettings& s) { s.endpoint = "http://127.0.0.1/latest.json"; },
         "Invalid update endpoint: http://127.0.0.1/latest.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh settings for each case, so one broken value does not carry over to the next. The
        // refusal is expected from updater(), not from constructing the service.
        UpdaterSettings s = settings();
        c.change(s);
        UpdaterService broken(s);
        auto made = broken.updater();
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().message, c.error);
    }
}

// Every bad package, signature or answer is refused, nothing is written next
// to the program, and the program still runs; then the good one installs.
TEST_F(Updates, OnlyTheGoodPackageInstalls) {
    const std::string good_signature = key->sign(new_program);
    std::string flipped = new_program;
    // One bit in the middle of the file, so size, beginning and end stay those of the good
    // package.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x20);
    const std::string raw = base64_decode(signature_line(good_signature));
    const std::string other_raw = base64_decode(signature_line(other_key->sign(new_program)));
    std::string wrong_id = raw;
    // Only the 8 id bytes after the 2 algorithm bytes are exchanged; the signature itself is still
    // the good one.
    wrong_id.replace(2, 8, other_raw.substr(2, 8));
    std::string wrong_algorithm = raw;
    wrong_algorithm[1] = 'X';

    // What the package route does. Huge announces 2 GiB but sends 1000 bytes, so the refusal has
    // to come from the announced size; CutShort announces the full size and sends half. Rows that
    // leave it at Bytes get a complete answer, so the transfer itself gives no reason to refuse.
    enum class Serve { Bytes, Status, Redirect, Huge, CutShort, Stall };
    struct Case {
        const char* name;
        std::string package;
        std::string signature;
        const char* error;  // the start of the expected text
        Serve serve = Serve::Bytes;
        int status = 200;
    };
    const std::vector<Case> cases = {
        {"signed with another key", new_program, other_key->sign(new_program),
         "The update was signed with another key"},
        {"one byte changed", flipped, good_signature,
         "The update package does not match its signature"},
        {"truncated", new_program.substr(0, new_program.size() - 1), good_signature,
         "The update package does not match its signature"},
        {"another program", old_program, good_signature,
         "The update package does not match its signature"},
        {"signature with another key id", new_program,
         with_line(good_signature, 1, base64_encode(wrong_id)),
         "The update was signed with another key"},
        {"forged trusted comment", new_program,
         with_line(good_signature, 2, "trusted comment: timestamp:1\tfile:ferrovane"),
         "The update signature's trusted comment does not match its signature"},
        {"unknown algorithm", new_program,
         with_line(good_signature, 1, base64_encode(wrong_algorithm)),
         "The update signature uses an unsupported algorithm"},
        {"no signature", new_program, "", "The update has no signature"},
        {"no trusted comment", new_program,
         good_signature.substr(0, good_signature.find("trusted comment:")),
         "The update signature is malformed"},
        {"package not found", new_program, good_signature,
         "`Download request failed with status: 404 Not Found`", Serve::Status, 404},
        {"server error", new_program, good_signature,
         "`Download request failed with status: 500 Internal Server Error`", Serve::Status, 500},
        {"redirect to plain http", new_program, good_signature,
         "Failed to download the update: ", Serve::Redirect},
        {"a 2 GiB package", new_program, good_signature,
         "The update package is too large (2147483648 bytes; at most 67108864)", Serve::Huge},
        {"connection cut before the end", new_program, good_signature,
         "Failed to download the update: ", Serve::CutShort},
        {"server stalls", new_program, good_signature,
         "Failed to download the update: ", Serve::Stall},
    };
    int accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve_manifest(manifest("1.2.0", server.url(PACKAGE_PATH), c.signature));
        const std::string package = c.package;
        const int port = server.port();
        // Takes its own copies of the package and the port, because a stalled handler can still be
        // running when the loop moves on. The case itself is captured by reference into `cases`,
        // which outlives the loop.
        server.route("GET", std::string(PACKAGE_PATH), [&, package, port](const auto&) {
            switch (c.serve) {
                case Serve::Bytes:
                    return Reply{200, {}, package};
                case Serve::Status:
                    return Reply{c.status, {}, "error page"};
                case Serve::Redirect:
                    return Reply{302,
                                 {{"Location", "http://127.0.0.1:" + std::to_string(port) +
                                                   std::string(PACKAGE_PATH)}},
                                 ""};
                case Serve::Huge:
                    return Reply{200, {}, package.substr(0, 1000), 2ull * 1024 * 1024 * 1024};
                case Serve::CutShort:
                    return Reply{200, {}, package.substr(0, package.size() / 2), package.size()};
                case Serve::Stall:
                    gate.wait();
                    return Reply{200, {}, package};
            }
            return Reply{};
        });
        auto installed =
            install(c.serve == Serve::Stall ? settings_for_a_stalled_server() : settings());
        // The gate stays open from here on, so a second stalling case would need a gate of its
        // own.
        if (c.serve == Serve::Stall) gate.open();
        if (installed) ++accepted;
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message.substr(0, std::string_view(c.error).size()), c.error)
            << installed.error().message;
        expect_untouched();
    }
    EXPECT_EQ(accepted, 0);

    for (auto form : {SignatureForm::Legacy, SignatureForm::Prehashed}) {
        SCOPED_TRACE(form == SignatureForm::Legacy ? "legacy" : "prehashed");
        // Puts version 1.1.0 back, since the first round leaves 1.2.0 in place; without it the
        // second round would pass the content checks even if nothing was written.
        fs::copy_file(FV_UPDATE_PROBE_OLD, program, fs::copy_options::overwrite_existing);
        serve_package(new_program);
        serve_manifest(manifest("1.2.0", server.url(PACKAGE_PATH), key->sign(new_program, form)));
        std::uint64_t received = 0;
        auto installed = install(settings(), &received);
        ASSERT_TRUE(installed) << installed.error().message;
        // The callback gets the size of each piece, not a running total, so the sum must come to
        // the whole package.
        EXPECT_EQ(received, new_program.size());
        EXPECT_EQ(read_file(program), new_program);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ferrovane"});
        EXPECT_EQ(run_program(), "version 1.2.0 --minimized\n");
    }
    const auto last = server.requests().back();
    EXPECT_EQ(last.path, PACKAGE_PATH);
    EXPECT_EQ(last.header("Accept"), "application/octet-stream");
}

TEST_F(Updates, APackageOverTheSizeLimitIsRefusedWhileItArrives) {
    UpdaterSettings s = settings();
    // One byte below the real size: the smallest excess, which the count reaches only at the very
    // last byte.
    s.max_package_size = new_program.size() - 1;
    server.route("GET", std::string(PACKAGE_PATH), [&](const auto&) {
        Reply reply{200, {}, new_program};
        reply.chunked = true;  // no Content-Length: the limit bites while counting
        return reply;
    });
    auto installed = install(s);
    ASSERT_FALSE(installed);
    // The real size is unknown when the limit is hit, so the text names the limit alone, unlike
    // the refusal of an announced size.
    EXPECT_EQ(installed.error().message, "The update package is too large (more than " +
                                             std::to_string(s.max_package_size) + " bytes)");
    expect_untouched();
}

TEST_F(Updates, AFolderThatCannotBeWrittenIsAClearErrorAndChangesNothing) {
    UpdaterSettings s = settings();
    // The folder `gone` does not exist. The update itself is good, so the refusal is about the
    // target alone, and expect_untouched() also shows that the folder was not created.
    s.executable = dir / "gone" / "ferrovane";
    auto installed = install(s);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, "Failed to install the update: the program file " +
                                             s.executable.string() + " is not there");
    expect_untouched();
}

// The commands over the real updater: what the page receives.
class UpdateCommandsOverHttps : public Updates {
protected:
    Result<ordered_json> call(const std::string& name) {
        // The answer may arrive later or on another thread; get() blocks until it does, with no
        // time limit. The callback has to run exactly once: a second set_value would throw, and
        // without any the test would hang.
        std::promise<Result<ordered_json>> promise;
        application.dispatcher().invoke(
            name, nlohmann::json::object(),
            [&](Result<ordered_json> answer) { promise.set_value(std::move(answer)); });
        return promise.get_future().get();
    }

    fv::test::ScopedConfigHome home;
    fv::test::RecordingApp handle;
    // Built before SetUp() runs: settings() then needs just the server, the program's path and
    // `key`, all of which the base class has ready, while the program file and the routes come
    // later. It is given `handle`, so it is declared after it and destroyed before it.
    shell::Application application{handle, nullptr, std::make_unique<UpdaterService>(settings())};
};

TEST_F(UpdateCommandsOverHttps, CheckThenInstallWithProgressAndRestart) {
    auto info = call("check_for_update");
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(
        info->dump(),
        R"({"available":true,"currentVersion":"1.1.0","newVersion":"1.2.0","notes":"Faster copies"})");

    // The fake handle's restart returns, which the command reports.
    auto installed = call("install_update");
    ASSERT_FALSE(installed);
    EXPECT_EQ(handle.restarts, 1);
    EXPECT_EQ(read_file(program), new_program);

    ASSERT_FALSE(handle.events.empty());
    // Starting at 0 also rules out a first event with nothing downloaded. The payload's count is a
    // running total, unlike the piece sizes in Updates::install().
    std::uint64_t previous = 0;
    for (const auto& [name, payload] : handle.events) {
        EXPECT_EQ(name, "update-download-progress");
        EXPECT_GT(payload["downloaded"].get<std::uint64_t>(), previous);
        previous = payload["downloaded"].get<std::uint64_t>();
        EXPECT_EQ(payload["total"], new_program.size());
    }
    EXPECT_EQ(previous, new_program.size());
}

TEST_F(UpdateCommandsOverHttps, UnannouncedSizeGivesNullTotalsAndARefusedPackageInstallsNothing) {
    server.route("GET", std::string(PACKAGE_PATH), [&](const auto&) {
        Reply reply{200, {}, new_program};
        reply.chunked = true;
        return reply;
    });
    serve_manifest(manifest("1.2.0", server.url(PACKAGE_PATH), other_key->sign(new_program)));
    // Called without check_for_update first: the command finds the offer by itself.
    auto installed = call("install_update");
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().message.starts_with("The update was signed with another key"));
    EXPECT_EQ(handle.restarts, 0);
    expect_untouched();
    ASSERT_GT(handle.events.size(), 1u);
    for (const auto& [name, payload] : handle.events) EXPECT_TRUE(payload["total"].is_null());
    // Progress runs up to the full size although the package is refused: the signature covers the
    // whole content, so it can be judged only after the last byte.
    EXPECT_EQ(handle.events.back().second["downloaded"], new_program.size());
}

TEST_F(UpdateCommandsOverHttps, NothingNewerMeansNoUpdateToInstall) {
    // The manifest carries the running version itself, so nothing is offered and newVersion in the
    // answer equals currentVersion. Notes missing from the manifest come out as an empty string,
    // not null.
    serve_manifest(manifest("1.1.0", server.url(PACKAGE_PATH), key->sign(new_program)));
    auto info = call("check_for_update");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->dump(),
              R"({"available":false,"currentVersion":"1.1.0","newVersion":"1.1.0","notes":""})");
    auto installed = call("install_update");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, "No update is available.");
    EXPECT_TRUE(handle.events.empty());
    expect_untouched();
}

}  // namespace
}  // namespace fv::platform::updater
