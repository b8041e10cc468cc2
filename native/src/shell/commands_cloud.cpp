/*
 * Turns page requests into calls on one shared CloudService and the outcomes into JSON answers.
 * Each handler reads the arguments declared beside it, makes a single service call and passes a
 * failure back as the command's error. Connecting and adding a destination are separate steps: the
 * first hands its token to the page, and the second takes a refresh token as an argument, so no
 * handler here holds one between the two. The handlers capture the service by reference and ignore
 * the command context.
 */
#include "shell/commands_cloud.hpp"

#include "store/config.hpp"
#include "util/json.hpp"

namespace fv::shell {

using nlohmann::ordered_json;

// Argument names appear twice, in the declared list and in the handler's lookup, and the two must
// match the page's spelling. Rename all of them together.
void register_cloud_commands(Dispatcher& dispatcher, cloud::CloudService& service) {
    must_register(dispatcher, {"connect_cloud_provider",
                               {text_arg("provider")},
                               [&service](const CommandContext&,
                                          const CommandArgs& args) -> Result<ordered_json> {
                                   // The page never cancels a connection; the flow ends by
                                   // itself within its two minutes.
                                   auto token = service.connect_provider({}, args.text("provider"));
                                   // The error and the JSON value are different types, so this
                                   // lambda spells out its return type and lets both convert to
                                   // Result.
                                   if (!token) return std::move(token).error();
                                   return ordered_json(std::move(token).value());
                               }});
    must_register(dispatcher, {"add_cloud_destination",
                               {text_arg("jobId"), text_arg("provider"), text_arg("name"),
                                text_arg("folderPath"), text_arg("refreshToken")},
                               [&service](const CommandContext&, const CommandArgs& args) {
                                   // The outcome carries no data, so the page learns only whether
                                   // the call succeeded.
                                   return answer_null(service.add_destination(
                                       args.text("jobId"), args.text("provider"), args.text("name"),
                                       args.text("folderPath"), args.text("refreshToken")));
                               }});
    must_register(dispatcher, {"remove_cloud_destination",
                               {text_arg("jobId"), text_arg("destinationId")},
                               [&service](const CommandContext&, const CommandArgs& args) {
                                   return answer_null(service.remove_destination(
                                       args.text("jobId"), args.text("destinationId")));
                               }});
    must_register(dispatcher, {"toggle_cloud_destination",
                               {text_arg("jobId"), text_arg("destinationId"), bool_arg("enabled")},
                               [&service](const CommandContext&, const CommandArgs& args) {
                                   // The wanted state is passed on, not a request to flip, so the
                                   // page has to send the value it wants.
                                   return answer_null(service.toggle_destination(
                                       args.text("jobId"), args.text("destinationId"),
                                       args.boolean("enabled")));
                               }});
    must_register(dispatcher,
                  {"get_cloud_credentials",
                   {},
                   [&service](const CommandContext&, const CommandArgs&) -> Result<ordered_json> {
                       // Read through the service and not from ctx.stores, the same route the save
                       // below takes.
                       return store::to_json(service.credentials());
                   }});
    must_register(dispatcher,
                  {"save_cloud_credentials",
                   {text_arg("googleClientId"), text_arg("googleClientSecret")},
                   [&service](const CommandContext&, const CommandArgs& args) {
                       // Both values are required arguments: to change one, the page must send the
                       // other again too.
                       return answer_null(service.save_credentials(
                           args.text("googleClientId"), args.text("googleClientSecret")));
                   }});
}

}  // namespace fv::shell
