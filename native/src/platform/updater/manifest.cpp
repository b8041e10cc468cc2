/*
 * Turns the manifest's text into an UpdateManifest by way of tables that give each key, whether it
 * is required, and a closure that stores its value. read_manifest handles the outer object and
 * hands this platform's entry to read_package. The first error ends the reading and passes up
 * through TRY to parse_update_manifest, which words it for the caller. Only the JSON's shape is
 * checked here: version, address and signature are passed on as plain texts.
 */
#include "platform/updater/manifest.hpp"

#include "util/json.hpp"

namespace fv::platform::updater {
namespace {

using json::Reader;

// Both keys are required, so an entry with a url but no signature is an error, not a half-filled
// package.
Result<UpdatePackage> read_package(Reader& reader) {
    UpdatePackage package;
    TRY(json::read_struct(reader, "struct UpdatePackage",
                          {
                              {"url", true,
                               [&](Reader& r) -> Result<void> {
                                   package.url = TRY(r.read_string());
                                   return ok();
                               }},
                              {"signature", true,
                               [&](Reader& r) -> Result<void> {
                                   package.signature = TRY(r.read_string());
                                   return ok();
                               }},
                          }));
    return package;
}

Result<UpdateManifest> read_manifest(Reader& reader) {
    UpdateManifest manifest;
    TRY(json::read_struct(reader, "struct UpdateManifest",
                          {
                              {"version", true,
                               [&](Reader& r) -> Result<void> {
                                   manifest.version = TRY(r.read_string());
                                   return ok();
                               }},
                              {"notes", false,
                               [&](Reader& r) -> Result<void> {
                                   // A missing key never reaches this closure, so `notes` then
                                   // stays empty, just as it does for null.
                                   manifest.notes = TRY(r.read_optional_string());
                                   return ok();
                               }},
                              {"pub_date", false,
                               [&](Reader& r) -> Result<void> {
                                   manifest.pub_date = TRY(r.read_optional_string());
                                   return ok();
                               }},
                              {"platforms", true,
                               [&](Reader& r) -> Result<void> {
                                   // The map is read as an object with one known key, so of
                                   // "linux-x86_64" and "other" only the first is kept. That key
                                   // is optional: without it parsing still succeeds and `package`
                                   // stays empty, which callers must check before using it.
                                   return json::read_struct(
                                       r, "a map of platforms",
                                       {{UPDATE_PLATFORM, false, [&](Reader& p) -> Result<void> {
                                             // A malformed entry for this platform fails the whole
                                             // manifest instead of leaving `package` empty.
                                             manifest.package = TRY(read_package(p));
                                             return ok();
                                         }}});
                               }},
                          }));
    return manifest;
}

}  // namespace

Result<UpdateManifest> parse_update_manifest(std::string_view text) {
    auto manifest = json::parse_text<UpdateManifest>(text, read_manifest);
    if (!manifest) {
        // Only the reader's message is kept; the kind becomes InvalidInput whatever the reader
        // gave.
        return make_error("Invalid update manifest: " + manifest.error().message,
                          ErrorKind::InvalidInput);
    }
    return manifest;
}

}  // namespace fv::platform::updater
