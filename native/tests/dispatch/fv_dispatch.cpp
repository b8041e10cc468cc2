// fv-dispatch: the real dispatcher and managed states without a window. Reads
// one command per stdin line, {"id":…, "cmd":"…", "args":{…}}, and writes one
// line per event, {"event":"…","payload":…}, per desktop notification,
// {"notify":{"title":"…","body":"…"}}, and per answer, {"id":…,"ok":…} or
// {"id":…,"error":"…"}, in emission order. Commands run concurrently as in
// the program; a line {"sync":true} waits until every command before it (and
// the set-up's start-up tasks) has ended. It exits once stdin is closed and
// every command has answered.
//
//   fv-dispatch [--setup] [--ransomware-timeout-ms N]
//     --setup                    also runs the set-up step first
//     --cloud-fake TOKEN_URL API_BASE CA_FILE
//                                Drive destinations reach a fake service
//     --ransomware-timeout-ms N  a manual run waits N ms (not 300 s) for the
//                                answer to a ransomware warning
#include "cloud/drive.hpp"
#include "shell/application.hpp"
#include "util/json.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace {

using nlohmann::ordered_json;

// One writer for events and answers, so lines never interleave and their
// order on stdout is the order in which they were emitted.
class LineWriter {
public:
    void write(const ordered_json& line) {
        std::string text = line.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
        std::lock_guard lock(m_mutex);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::mutex m_mutex;
};

class HeadlessApp final : public fv::shell::AppHandle {
public:
    explicit HeadlessApp(LineWriter& out) : m_out(out) {}

    void emit(std::string_view event, ordered_json payload) override {
        ordered_json line;
        line["event"] = event;
        line["payload"] = std::move(payload);
        m_out.write(line);
    }
    void show_window() override {}
    void hide_window() override {}
    void notify(std::string_view title, std::string_view body) override {
        m_out.write({{"notify", {{"title", title}, {"body", body}}}});
    }
    void exit(int code) override {
        std::fflush(stdout);
        ::_exit(code);
    }
    void restart() override {
        std::fflush(stdout);
        ::_exit(0);
    }

private:
    LineWriter& m_out;
};

// One input line: {"id":…, "cmd":"…", "args":{…}}. Read with the JSON
// layer's reader, whose nesting limit keeps a hostile line from reaching any
// recursive code; the arguments stay text for the dispatcher to read.
struct Request {
    ordered_json id = nullptr;
    std::optional<std::string> cmd;  // none: missing or not a text
    std::string args = "{}";
    bool sync = false;  // {"sync":true}: wait for every command before it
};

fv::Result<Request> read_request(std::string_view line) {
    Request request;
    fv::json::Reader reader(line, false);
    TRY(reader.read_object("a map", [&](std::string_view key) -> fv::Result<void> {
        if (key == "id") {
            request.id = TRY(reader.read_any());
        } else if (key == "cmd" && TRY(reader.peek()) == fv::json::Reader::Kind::String) {
            request.cmd = TRY(reader.read_string());
        } else if (key == "args") {
            request.args = std::string(TRY(reader.read_raw()));
        } else if (key == "sync" && TRY(reader.peek()) == fv::json::Reader::Kind::Bool) {
            request.sync = TRY(reader.read_bool());
        } else {
            TRY(reader.skip_value());
        }
        return fv::ok();
    }));
    TRY(reader.finish());
    return request;
}

}  // namespace

int main(int argc, char** argv) {
    bool run_setup = false;
    std::optional<long> ransomware_timeout_ms;
    struct CloudFake {
        std::string token_url, api_base, ca_file;
    };
    std::optional<CloudFake> cloud_fake;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--setup") {
            run_setup = true;
        } else if (arg == "--ransomware-timeout-ms" && i + 1 < argc) {
            ransomware_timeout_ms = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--cloud-fake" && i + 3 < argc) {
            cloud_fake = CloudFake{argv[i + 1], argv[i + 2], argv[i + 3]};
            i += 3;
        } else {
            std::fprintf(stderr,
                         "usage: fv-dispatch [--setup] [--ransomware-timeout-ms N]"
                         " [--cloud-fake TOKEN_URL API_BASE CA_FILE]\n");
            return 2;
        }
    }

    LineWriter out;
    HeadlessApp handle(out);
    fv::shell::CloudParts cloud = fv::shell::CloudParts::desktop();
    if (cloud_fake) {
        // Runs reach a fake Drive service: the test's own endpoints and CA.
        cloud.backends = [fake = *cloud_fake](fv::cloud::CloudProvider provider)
            -> fv::Result<std::unique_ptr<fv::cloud::CloudBackend>> {
            if (provider != fv::cloud::CloudProvider::GoogleDrive)
                return fv::cloud::create_backend(provider);
            auto client = TRY(fv::http::Client::create({.ca_file = fake.ca_file}));
            return std::unique_ptr<fv::cloud::CloudBackend>(
                std::make_unique<fv::cloud::GoogleDriveBackend>(
                    "client-id", "client-secret", std::move(client),
                    fv::cloud::DriveEndpoints{fake.token_url, fake.api_base}));
        };
    }
    fv::shell::Application app(handle, nullptr, nullptr, fv::system_clock(), std::move(cloud));
    if (ransomware_timeout_ms)
        app.set_ransomware_answer_timeout(std::chrono::milliseconds(*ransomware_timeout_ms));
    if (run_setup) app.setup();

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto request = read_request(line);
        if (!request) {
            out.write({{"id", nullptr}, {"error", "fv-dispatch: " + request.error().message}});
            continue;
        }
        if (request->sync) {
            app.wait_idle();
            continue;
        }
        ordered_json id = std::move(request->id);
        if (!request->cmd) {
            out.write(
                {{"id", id},
                 {"error", "fv-dispatch: a line must be {\"id\":…, \"cmd\":\"…\", \"args\":{…}}"}});
            continue;
        }
        app.dispatcher().invoke_text(
            *request->cmd, std::move(request->args), [&out, id](fv::Result<ordered_json> answer) {
                if (answer) {
                    out.write({{"id", id}, {"ok", std::move(answer).value()}});
                } else {
                    out.write({{"id", id}, {"error", answer.error().message}});
                }
            });
    }
    app.wait_idle();
    std::fflush(stdout);
    return 0;
}
