/*
 * Takes a named command from its argument text to its answer. invoke_text() looks the name up,
 * picks the caller's thread or one of two worker pools by the command's mode, and run_command()
 * parses, decodes, runs the body and replies. Registration fills the map that calls then read
 * without a lock, so it must be over before the first call. An exception from a body becomes an
 * error answer; one from a spawned task becomes a log line.
 */
#include "shell/dispatcher.hpp"

#include "util/json.hpp"
#include "util/log.hpp"

#include <cstdio>
#include <cstdlib>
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

// The argument object from its text; an empty text is no arguments. The
// reader's nesting limit keeps a hostile depth from reaching any recursive
// code.
Result<nlohmann::ordered_json> parse_args(std::string_view command, std::string_view text) {
    // Blank text becomes an empty object here, because the reader below would be given no value to
    // read.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return nlohmann::ordered_json::object();
    json::Reader reader(text, false);
    auto parsed = reader.read_any();
    if (parsed) {
        // A value that was read well is still refused when finish() fails; both kinds of failure
        // get the same message prefix below.
        if (auto finished = reader.finish(); !finished) parsed = std::move(finished).error();
    }
    if (!parsed) {
        return make_error("Invalid arguments for command `" + std::string(command) +
                              "`: " + parsed.error().message,
                          ErrorKind::InvalidInput);
    }
    return parsed;
}

}  // namespace

void CommandDispatcher::invoke(const std::string& name, const nlohmann::json& args,
                               CommandReply reply) {
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw. The -1 gives compact text without line breaks.
    invoke_text(name, args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                std::move(reply));
}

// Long commands get a pool of their own, so they cannot occupy the max_workers threads that the
// other commands and spawned tasks share.
Dispatcher::Dispatcher(const CommandContext& context, std::size_t max_workers)
    : m_context(context), m_pool(max_workers), m_long_pool(WorkerPool::UNBOUNDED) {}

// Queued closures hold `this` and references into m_entries, so they must have run before the
// members go.
Dispatcher::~Dispatcher() {
    wait_idle();
}

Result<void> Dispatcher::register_command(Command command) {
    TRY(check_declaration(command));
    // The table row found here supplies the mode by which invoke_text() chooses the thread.
    const CommandInfo* info = find_command(command.name);
    if (m_entries.contains(command.name)) {
        return make_error("Command registered twice: " + std::string(command.name));
    }
    // The key is copied out before the command is moved into the entry.
    std::string name(command.name);
    m_entries.emplace(std::move(name), Entry{info, std::move(command)});
    return ok();
}

bool Dispatcher::is_registered(std::string_view name) const {
    return m_entries.contains(name);
}

void Dispatcher::run_command(const Entry& entry, const std::string& args_json,
                             const CommandReply& reply) const {
    const std::string_view name = entry.command.name;
    // Only a starting value: each path through the try block and its handlers assigns the real
    // answer before send_reply().
    Result<nlohmann::ordered_json> answer = make_error("");
    try {
        Result<CommandArgs> decoded = make_error("");
        // Malformed argument text therefore does not fail a command that declares no arguments.
        if (entry.command.args.empty()) {
            decoded = CommandArgs{};  // never looks at the arguments
        } else if (auto args = parse_args(name, args_json); !args) {
            decoded = std::move(args).error();
        } else {
            decoded = decode_args(name, entry.command.args, args.value());
        }
        if (!decoded) {
            // The reason may quote a value, so it goes to the page only.
            log(LogLevel::Debug, LOG_TARGET, "Command arguments refused",
                {{"command", std::string(name)}});
            answer = std::move(decoded).error();
        } else {
            answer = entry.command.body(m_context, decoded.value());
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
    // Kept outside the try block: an exception from the reply must not be taken for a failed body,
    // which would lead to a second answer.
    send_reply(reply, std::move(answer), name);
}

void Dispatcher::invoke_text(const std::string& name, std::string args_json, CommandReply reply) {
    auto it = m_entries.find(name);
    if (it == m_entries.end()) {
        send_reply(reply, make_error(unknown_command_message(name), ErrorKind::NotFound), name);
        return;
    }
    const Entry& entry = it->second;
    if (entry.info->mode == CommandMode::Sync) {
        run_command(entry, args_json, reply);
        return;
    }
    // Entries never change after registration, so a worker may keep the pointer.
    auto shared_reply = std::make_shared<CommandReply>(std::move(reply));
    // The reply is shared with the closure rather than moved into it, so the handler below can
    // still answer when post() throws.
    try {
        WorkerPool& pool = entry.info->mode == CommandMode::Long ? m_long_pool : m_pool;
        pool.post([this, &entry, args = std::move(args_json), shared_reply] {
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
    // The label is copied because the caller's text may be gone when the task runs. The try block
    // covers task() on the worker, not the call to post().
    m_pool.post([what = std::string(what), task = std::move(task)] {
        try {
            task();
        } catch (...) {
            log(LogLevel::Error, LOG_TARGET, "Background task failed with an exception",
                {{"task", what}});
        }
    });
}

void must_register(Dispatcher& dispatcher, Command command) {
    if (auto registered = dispatcher.register_command(std::move(command)); !registered) {
        const std::string& reason = registered.error().message;
        log(LogLevel::Error, LOG_TARGET, "Command declaration refused", {{"reason", reason}});
        // abort() runs no destructors or exit handlers, so the log is flushed first. The reason
        // also goes to standard error, for a start without a log.
        flush_log();
        std::fprintf(stderr, "FerroVane: command declaration refused: %s\n", reason.c_str());
        std::abort();
    }
}

}  // namespace fv::shell
