// The command dispatcher: the single handler of the page's named commands. It
// decodes each command's arguments, runs its body on a worker thread (two
// commands answer at once on the caller's thread) and answers exactly once.
#pragma once

#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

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

}  // namespace fv::shell
