#include "engine/manifest.hpp"

#include "util/file_ops.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace fv::engine {
namespace {

Result<ManifestEntry> read_entry(json::Reader& reader, std::string_view record) {
    ManifestEntry entry;
    TRY(json::read_struct(reader, record,
                          {
                              {"size", true,
                               [&](json::Reader& r) -> Result<void> {
                                   entry.size = TRY(r.read_u64());
                                   return ok();
                               }},
                              {"mtime", true,
                               [&](json::Reader& r) -> Result<void> {
                                   entry.mtime = TRY(r.read_u64());
                                   return ok();
                               }},
                              {"blake3", false,
                               [&](json::Reader& r) -> Result<void> {
                                   entry.blake3 = TRY(r.read_optional_string());
                                   return ok();
                               }},
                          }));
    return entry;
}

void append_text(std::string& out, std::string_view text) {
    // Keys come from manifest_key and are UTF-8 already; anything else is
    // made valid so the file stays readable.
    if (is_valid_utf8(text)) {
        json::append_quoted(out, text);
    } else {
        json::append_quoted(out, to_utf8_lossy(text));
    }
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text, std::string_view record) {
    return json::parse_text<Manifest>(text, [record](json::Reader& reader) -> Result<Manifest> {
        Manifest manifest;
        TRY(reader.read_object("a map", [&](std::string_view key) -> Result<void> {
            ManifestEntry entry = TRY(read_entry(reader, record));
            manifest.insert_or_assign(std::string(key), std::move(entry));
            return ok();
        }));
        return manifest;
    });
}

std::string serialize_manifest(const Manifest& manifest) {
    std::string out;
    out.reserve(manifest.size() * 128 + 2);
    out.push_back('{');
    bool first = true;
    for (const auto& [key, entry] : manifest) {
        if (!first) out.push_back(',');
        first = false;
        append_text(out, key);
        out += ":{\"size\":";
        out += std::to_string(entry.size);
        out += ",\"mtime\":";
        out += std::to_string(entry.mtime);
        out += ",\"blake3\":";
        if (entry.blake3) {
            append_text(out, *entry.blake3);
        } else {
            out += "null";
        }
        out.push_back('}');
    }
    out.push_back('}');
    return out;
}

Manifest load_manifest(const std::filesystem::path& destination_root) {
    const auto text =
        read_file(system_file_ops(), destination_root / MANIFEST_FILE_NAME, MAX_MANIFEST_BYTES);
    if (!text) return {};
    auto parsed = parse_manifest(*text);
    if (!parsed) return {};
    return std::move(parsed).value();
}

Result<void> save_manifest(const std::filesystem::path& destination_root,
                           const Manifest& manifest) {
    // The manifest belongs to the backup drive, not to the user's private
    // settings: a new one gets the default mode of a new file (0666 less the
    // umask), an existing one keeps its mode.
    return write_durable(destination_root / MANIFEST_FILE_NAME, serialize_manifest(manifest),
                         system_file_ops(), 0666);
}

std::string manifest_key(const std::filesystem::path& relative_path) {
    return path_to_text(relative_path);
}

bool manifest_may_hash(bool wrote_plain_copy, const std::filesystem::path& relative_path) {
    return wrote_plain_copy && path_is_valid_utf8(relative_path);
}

std::optional<ManifestEntry> manifest_entry_for_current_copy(
    const ManifestEntry* previous, const std::optional<ManifestEntry>& meta) {
    if (!meta) {
        if (previous) return *previous;
        return std::nullopt;
    }
    ManifestEntry entry{meta->size, meta->mtime, std::nullopt};
    if (previous) entry.blake3 = previous->blake3;
    return entry;
}

}  // namespace fv::engine
