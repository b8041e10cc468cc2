// The cloud commands: connect a provider in the browser, add, remove and
// switch a job's cloud destinations, read and write the OAuth client.
#pragma once

#include "cloud/service.hpp"
#include "shell/dispatcher.hpp"

namespace fv::shell {

// `service` outlives the dispatcher; its operations are thread-safe.
void register_cloud_commands(Dispatcher& dispatcher, cloud::CloudService& service);

}  // namespace fv::shell
