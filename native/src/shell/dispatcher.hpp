// The command dispatcher: the single handler of the page's named commands. It
// decodes each command's arguments by the command's declaration, runs its
// body on a worker thread (two commands answer at once on the caller's
// thread) and answers exactly once.
#pragma once

#include "shell/command.hpp"
#include "shell/command_table.hpp"
#include "shell/worker_pool.hpp"
#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace fv::shell {

// An answer: the JSON result, or the error text the page receives.
// Results keep their keys in declaration order (ordered_json).
using CommandReply = std::function<void(Result<nlohmann::ordered_json>)>;

class CommandDispatcher {
public:
    virtual ~CommandDispatcher() = default;

    // Starts command `name` with its argument object as JSON text, which is
    // parsed where the body runs (a worker thread for most commands), under
    // the JSON layer's nesting limit. `reply` is called exactly once: for the
    // synchronous commands before this returns, otherwise later from a worker
    // thread. Unknown names answer with the unknown-command text. Never throws.
    virtual void invoke_text(const std::string& name, std::string args_json,
                             CommandReply reply) = 0;

    // The same with arguments built in code (tests, the tray's actions).
    void invoke(const std::string& name, const nlohmann::json& args, CommandReply reply);

    // Runs other work (start-up tasks, reading a bridge message) on the same
    // workers. `task` is wrapped so that an exception is logged, never
    // propagated.
    virtual void spawn(std::string_view what, std::function<void()> task) = 0;
};

// The dispatcher over the command table. Only the commands whose bodies were
// registered are answered; every other name, in the table or not, gets the
// unknown-command text, so a command never answers with a stand-in.
class Dispatcher final : public CommandDispatcher {
public:
    static constexpr std::size_t DEFAULT_MAX_WORKERS = 32;

    // `context` is handed to every body and must outlive the dispatcher.
    explicit Dispatcher(const CommandContext& context,
                        std::size_t max_workers = DEFAULT_MAX_WORKERS);
    // Waits for the bodies in flight (each answers first).
    ~Dispatcher() override;

    // Before the first invoke, from one thread. Refuses a declaration that
    // check_declaration refuses and a name already registered.
    Result<void> register_command(Command command);
    bool is_registered(std::string_view name) const;

    void invoke_text(const std::string& name, std::string args_json, CommandReply reply) override;

    void spawn(std::string_view what, std::function<void()> task) override;

    // Blocks until no body or task is queued or running (tests, fv-dispatch).
    void wait_idle() {
        m_long_pool.wait_idle();
        m_pool.wait_idle();
    }

private:
    struct Entry {
        const CommandInfo* info;
        Command command;
    };

    // Parses, decodes, runs and answers; every failure, thrown or returned,
    // becomes the one answer.
    void run_command(const Entry& entry, const std::string& args_json,
                     const CommandReply& reply) const;

    const CommandContext& m_context;
    std::map<std::string, Entry, std::less<>> m_entries;
    WorkerPool m_pool;
    // Long commands: a thread each while they run (kept for the next one).
    WorkerPool m_long_pool;
};

// Registers `command` or, when its declaration is refused, stops the program
// with the reason: a declaration that does not fit is a mistake in the build,
// never something to run with.
void must_register(Dispatcher& dispatcher, Command command);

}  // namespace fv::shell
