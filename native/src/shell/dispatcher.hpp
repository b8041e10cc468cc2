// The command dispatcher: the single handler of the page's named commands. It
// decodes each command's arguments, runs its body on a worker thread (two
// commands answer at once on the caller's thread) and answers exactly once.
#pragma once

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

    // Starts command `name` with its argument object. `reply` is called exactly
    // once: for the synchronous commands before invoke returns, otherwise later
    // from a worker thread. Unknown names answer with the bridge's
    // unknown-command text. Never throws.
    virtual void invoke(const std::string& name, nlohmann::json args, CommandReply reply) = 0;
};

// A command body: its decoded arguments in, a JSON result or an error text out.
// Runs on a worker thread (the two synchronous commands: on the caller's).
using CommandBody = std::function<Result<nlohmann::ordered_json>(const CommandArgs&)>;

// The dispatcher over the command table. Only the commands whose bodies were
// registered are answered; every other name, in the table or not, gets the
// unknown-command text, so a command never answers with a stand-in.
class Dispatcher final : public CommandDispatcher {
public:
    static constexpr std::size_t DEFAULT_MAX_WORKERS = 32;

    explicit Dispatcher(std::size_t max_workers = DEFAULT_MAX_WORKERS);
    // Waits for the bodies in flight (each answers first).
    ~Dispatcher() override;

    // Before the first invoke, from one thread. Fails for a name outside the
    // table or one already registered. `decoder` reads the command's Object
    // argument, when it has one.
    Result<void> register_command(std::string_view name, CommandBody body,
                                  ObjectDecoder decoder = {});
    bool is_registered(std::string_view name) const;

    void invoke(const std::string& name, nlohmann::json args, CommandReply reply) override;

    // Runs background work (start-up tasks) on the same workers. `task` is
    // wrapped so that an exception is logged, never propagated.
    void spawn(std::string_view what, std::function<void()> task);

    // Blocks until no body or task is queued or running (tests, fv-dispatch).
    void wait_idle() { m_pool.wait_idle(); }

private:
    struct Entry {
        const CommandInfo* command;
        CommandBody body;
        ObjectDecoder decoder;
    };

    // Decodes, runs and answers; every failure, thrown or returned, becomes
    // the one answer.
    static void run_command(const Entry& entry, const nlohmann::json& args,
                            const CommandReply& reply);

    std::map<std::string, Entry, std::less<>> m_entries;
    WorkerPool m_pool;
};

}  // namespace fv::shell
