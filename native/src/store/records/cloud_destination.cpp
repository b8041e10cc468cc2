/*
 * Turns a cloud destination into JSON and back. Reading hands json::read_struct one handler per
 * key, each filling its field of a local record that is returned only if the whole object was
 * accepted. Writing uses the same six keys, so the two key lists must change together.
 */
#include "store/records/cloud_destination.hpp"

namespace fv::cloud {

Result<CloudDestination> read_cloud_destination(json::Reader& reader) {
    CloudDestination destination;
    // Makes the handler for a plain string key. It holds a reference into `destination`, which
    // outlives the read_struct call.
    auto text = [&](std::string& target) {
        return [&target](json::Reader& r) -> Result<void> {
            target = TRY(r.read_string());
            return ok();
        };
    };
    TRY(json::read_struct(reader, "struct CloudDestination",
                          {
                              {"id", true, text(destination.id)},
                              {"provider", true,
                               [&](json::Reader& r) -> Result<void> {
                                   // The index is a position in CLOUD_PROVIDER_TEXTS, so the enum
                                   // must keep the same order: "OneDrive" is at 1, which is
                                   // CloudProvider::OneDrive.
                                   std::size_t index = TRY(r.read_variant(CLOUD_PROVIDER_TEXTS));
                                   destination.provider = static_cast<CloudProvider>(index);
                                   return ok();
                               }},
                              {"name", true, text(destination.name)},
                              {"enabled", true,
                               [&](json::Reader& r) -> Result<void> {
                                   destination.enabled = TRY(r.read_bool());
                                   return ok();
                               }},
                              {"folder_path", true, text(destination.folder_path)},
                              {"refresh_token", true, text(destination.refresh_token)},
                          }));
    return destination;
}

nlohmann::ordered_json to_json(const CloudDestination& destination) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = destination.id;
    out["provider"] = std::string(provider_text(destination.provider));
    out["name"] = destination.name;
    out["enabled"] = destination.enabled;
    out["folder_path"] = destination.folder_path;
    // Written exactly as held, so the resulting JSON must be kept out of logs too.
    out["refresh_token"] = destination.refresh_token;
    return out;
}

}  // namespace fv::cloud
