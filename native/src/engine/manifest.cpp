#include "engine/manifest.hpp"

#include <cstdint>
#include <optional>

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

// The manifest as this program writes it: one compact object, entries with
// exactly "size", "mtime" and "blake3" in that order, plain whole numbers,
// texts without escapes. A run over a large tree reads tens of thousands of
// entries, and this form is read at memory speed; any other text (spaces,
// escapes, other keys or order, anything odd) returns nothing and goes to the
// general reader, which alone decides what is valid.
class CompactManifestReader {
public:
    explicit CompactManifestReader(std::string_view text) : m_text(text) {}

    std::optional<Manifest> read() {
        Manifest manifest;
        // Entries of this form take about 130 bytes.
        manifest.reserve(m_text.size() / 96 + 1);
        if (!take('{')) return std::nullopt;
        if (take('}')) return finish(std::move(manifest));
        for (;;) {
            std::string_view key;
            ManifestEntry entry;
            if (!text(key) || !take(':') || !take('{') || !take_literal("\"size\":") ||
                !number(entry.size) || !take_literal(",\"mtime\":") || !number(entry.mtime) ||
                !take_literal(",\"blake3\":"))
                return std::nullopt;
            if (!take_literal("null")) {
                std::string_view hash;
                if (!text(hash)) return std::nullopt;
                entry.blake3.emplace(hash);
            }
            if (!take('}')) return std::nullopt;
            manifest.insert_or_assign(std::string(key), std::move(entry));
            if (take(',')) continue;
            if (take('}')) return finish(std::move(manifest));
            return std::nullopt;
        }
    }

private:
    std::optional<Manifest> finish(Manifest manifest) {
        if (m_pos != m_text.size()) return std::nullopt;
        return manifest;
    }

    bool take(char c) {
        if (m_pos >= m_text.size() || m_text[m_pos] != c) return false;
        ++m_pos;
        return true;
    }

    bool take_literal(std::string_view literal) {
        if (m_text.substr(m_pos, literal.size()) != literal) return false;
        m_pos += literal.size();
        return true;
    }

    // A quoted text without escapes or control characters, valid UTF-8.
    bool text(std::string_view& out) {
        if (!take('"')) return false;
        const std::size_t start = m_pos;
        while (m_pos < m_text.size()) {
            const auto c = static_cast<unsigned char>(m_text[m_pos]);
            if (c == '"') {
                out = m_text.substr(start, m_pos - start);
                ++m_pos;
                return true;
            }
            if (c == '\\' || c < 0x20) return false;
            if (c < 0x80) {
                ++m_pos;
                continue;
            }
            const std::size_t length = utf8_sequence_length(m_text, m_pos);
            if (length == 0) return false;
            m_pos += length;
        }
        return false;
    }

    // A whole number without sign, leading zero or fraction that fits 64 bits.
    bool number(std::uint64_t& out) {
        const std::size_t start = m_pos;
        std::uint64_t value = 0;
        while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
            const auto digit = static_cast<std::uint64_t>(m_text[m_pos] - '0');
            if (value > (UINT64_MAX - digit) / 10) return false;
            value = value * 10 + digit;
            ++m_pos;
        }
        const std::size_t digits = m_pos - start;
        if (digits == 0 || (digits > 1 && m_text[start] == '0')) return false;
        out = value;
        return true;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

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
    if (auto compact = CompactManifestReader(text).read()) return std::move(*compact);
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

Result<void> save_manifest(const std::filesystem::path& destination_root, const Manifest& manifest,
                           FileOps& ops) {
    // The manifest belongs to the backup drive, not to the user's private
    // settings: a new one gets the default mode of a new file (0666 less the
    // umask), an existing one keeps its mode.
    return write_durable(destination_root / MANIFEST_FILE_NAME, serialize_manifest(manifest), ops,
                         0666);
}

std::string manifest_key(const std::filesystem::path& relative_path) {
    // Nearly every name is plain ASCII, which is its own text.
    const std::string& bytes = relative_path.native();
    for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80) return path_to_text(relative_path);
    return bytes;
}

bool manifest_may_hash(bool wrote_plain_copy, const std::filesystem::path& relative_path) {
    return wrote_plain_copy && path_is_valid_utf8(relative_path);
}

}  // namespace fv::engine
