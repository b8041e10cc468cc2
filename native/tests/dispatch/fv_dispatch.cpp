// fv-dispatch: the real dispatcher and managed states without a window. Reads
// one command per stdin line, {"id":…, "cmd":"…", "args":{…}}, and writes one
// line per event, {"event":"…","payload":…}, per desktop notification,
// {"notify":{"title":"…","body":"…"}}, and per answer, {"id":…,"ok":…} or
// {"id":…,"error":"…"}, in emission order. Commands run concurrently as in
// the program; it exits once stdin is closed and every command has answered.
//
//   fv-dispatch [--setup] [--ransomware-timeout-ms N]
//     --setup                    also runs the set-up step first
//     --ransomware-timeout-ms N  a manual run waits N ms (not 300 s) for the
//                                answer to a ransomware warning
#include "shell/application.hpp"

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

}  // namespace

int main(int argc, char** argv) {
    bool run_setup = false;
    std::optional<long> ransomware_timeout_ms;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--setup") {
            run_setup = true;
        } else if (arg == "--ransomware-timeout-ms" && i + 1 < argc) {
            ransomware_timeout_ms = std::strtol(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: fv-dispatch [--setup] [--ransomware-timeout-ms N]\n");
            return 2;
        }
    }

    LineWriter out;
    HeadlessApp handle(out);
    fv::shell::Application app(handle);
    if (ransomware_timeout_ms)
        app.set_ransomware_answer_timeout(std::chrono::milliseconds(*ransomware_timeout_ms));
    if (run_setup) app.setup();

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto request = nlohmann::json::parse(line, nullptr, false);
        ordered_json id = nullptr;
        if (request.is_object() && request.contains("id")) id = request["id"];
        if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
            out.write(
                {{"id", id},
                 {"error", "fv-dispatch: a line must be {\"id\":…, \"cmd\":\"…\", \"args\":{…}}"}});
            continue;
        }
        nlohmann::json args = request.contains("args") ? request["args"] : nlohmann::json::object();
        app.dispatcher().invoke(request["cmd"].get<std::string>(), std::move(args),
                                [&out, id](fv::Result<ordered_json> answer) {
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
