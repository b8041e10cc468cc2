#include "shell/dispatcher.hpp"

#include "util/log.hpp"

#include <exception>
#include <memory>

namespace fv::shell {
namespace {

constexpr std::string_view LOG_TARGET = "ferrovane_lib::dispatcher";

// The answer must reach the page even when the reply callback itself throws
// (a closed pipe, a gone web view); there is nobody left to tell but the log.
void send_reply(const CommandReply& reply, Result<nlohmann::ordered_json> answer,
                std::string_view command) {
    try {
        reply(std::move(answer));
    } catch (...) {
        log(LogLevel::Error, LOG_TARGET, "Failed to deliver command answer",
            {{"command", std::string(command)}});
    }
}

}  // namespace

Dispatcher::Dispatcher(std::size_t max_workers) : m_pool(max_workers) {}

Dispatcher::~Dispatcher() {
    m_pool.wait_idle();
}

Result<void> Dispatcher::register_command(std::string_view name, CommandBody body,
                                          ObjectDecoder decoder) {
    const CommandInfo* command = find_command(name);
    if (command == nullptr) return make_error("No such command: " + std::string(name));
    if (m_entries.contains(name)) {
        return make_error("Command registered twice: " + std::string(name));
    }
    m_entries.emplace(std::string(name), Entry{command, std::move(body), std::move(decoder)});
    return ok();
}

bool Dispatcher::is_registered(std::string_view name) const {
    return m_entries.contains(name);
}

void Dispatcher::run_command(const Entry& entry, const nlohmann::json& args,
                             const CommandReply& reply) {
    const std::string_view name = entry.command->name;
    Result<nlohmann::ordered_json> answer = make_error("");
    try {
        auto decoded = decode_args(*entry.command, args, entry.decoder);
        if (!decoded) {
            // The reason may quote a value, so it goes to the page only.
            log(LogLevel::Debug, LOG_TARGET, "Command arguments refused",
                {{"command", std::string(name)}});
            answer = std::move(decoded).error();
        } else {
            answer = entry.body(decoded.value());
        }
    } catch (const std::exception& e) {
        log(LogLevel::Error, LOG_TARGET, "Command body failed with an exception",
            {{"command", std::string(name)}});
        answer = make_error("Internal error in command " + std::string(name) + ": " + e.what());
    } catch (...) {
        log(LogLevel::Error, LOG_TARGET, "Command body failed with an exception",
            {{"command", std::string(name)}});
        answer = make_error("Internal error in command " + std::string(name));
    }
    send_reply(reply, std::move(answer), name);
}

void Dispatcher::invoke(const std::string& name, nlohmann::json args, CommandReply reply) {
    auto it = m_entries.find(name);
    if (it == m_entries.end()) {
        send_reply(reply, make_error(unknown_command_message(name), ErrorKind::NotFound), name);
        return;
    }
    const Entry& entry = it->second;
    if (entry.command->mode == CommandMode::Sync) {
        run_command(entry, args, reply);
        return;
    }
    // Entries never change after registration, so a worker may keep the pointer.
    auto shared_reply = std::make_shared<CommandReply>(std::move(reply));
    try {
        m_pool.post([&entry, args = std::move(args), shared_reply] {
            run_command(entry, args, *shared_reply);
        });
    } catch (const std::exception& e) {
        // No thread could be started: still answer the call.
        log(LogLevel::Error, LOG_TARGET, "Failed to start command task", {{"command", name}});
        send_reply(*shared_reply, make_error(std::string("Failed to start command: ") + e.what()),
                   name);
    }
}

void Dispatcher::spawn(std::string_view what, std::function<void()> task) {
    m_pool.post([what = std::string(what), task = std::move(task)] {
        try {
            task();
        } catch (...) {
            log(LogLevel::Error, LOG_TARGET, "Background task failed with an exception",
                {{"task", what}});
        }
    });
}

}  // namespace fv::shell
