#include "engine/manifest.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstring>

#include "util/json.hpp"
#include "util/json_escape.hpp"
#include "util/utf8.hpp"

namespace fv::engine {

// ---- Reading --------------------------------------------------------------

namespace {

constexpr int MAX_DEPTH = 128;  // as the strict JSON layer
// Bytes the parser may ask to see at once (a quoted hash, a literal, a \u
// escape pair, a UTF-8 sequence).
constexpr std::size_t LOOKAHEAD = 80;
constexpr std::size_t QUOTED_HASH = 66;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_ws(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// A byte a string can hold as it is: not the end, an escape, a control
// character or part of a multi-byte sequence.
bool is_plain(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x80 && c != '"' && c != '\\';
}

// The text seen through a window [pos, end): all of it when it is in
// memory, else the part of a file read so far and not yet consumed.
class TextWindow {
public:
    explicit TextWindow(std::string_view text) : pos(text.data()), end(text.data() + text.size()) {}

    TextWindow(FileOps& ops, int fd, std::uint64_t limit, std::size_t piece)
        : m_ops(&ops),
          m_fd(fd),
          m_limit(limit),
          m_piece(std::max<std::size_t>(piece, 1)),
          m_capacity(m_piece + LOOKAHEAD),
          m_buffer(std::make_unique_for_overwrite<char[]>(m_capacity)) {
        pos = end = m_buffer.get();
    }

    // Whether `n` (at most LOOKAHEAD) bytes can be seen from `pos`; fewer
    // only at the end of the text or after a failed read.
    bool have(std::size_t n) { return static_cast<std::size_t>(end - pos) >= n || refill(n); }
    bool failed() const { return m_failed; }

    const char* pos = nullptr;
    const char* end = nullptr;

private:
    bool refill(std::size_t n) {
        if (!m_ops || m_done) return false;
        const std::size_t kept = static_cast<std::size_t>(end - pos);
        std::memmove(m_buffer.get(), pos, kept);
        pos = m_buffer.get();
        end = pos + kept;
        for (std::size_t seen = kept; seen < n; seen = static_cast<std::size_t>(end - pos)) {
            const std::size_t room = std::min(m_piece, m_capacity - seen);
            auto got = read_some(*m_ops, m_fd,
                                 std::as_writable_bytes(std::span(m_buffer.get() + seen, room)));
            if (!got) {
                m_failed = m_done = true;
                return false;
            }
            if (*got == 0) {
                m_done = true;
                return false;
            }
            m_read += *got;
            if (m_read > m_limit) {
                m_failed = m_done = true;
                return false;
            }
            end += *got;
        }
        return true;
    }

    FileOps* m_ops = nullptr;
    int m_fd = -1;
    std::uint64_t m_limit = 0;
    std::size_t m_piece = 0;
    std::size_t m_capacity = 0;
    std::unique_ptr<char[]> m_buffer;
    std::uint64_t m_read = 0;
    bool m_done = false;
    bool m_failed = false;
};

}  // namespace

// The manifest's grammar read straight into a manifest, a byte at a time
// through the window, accepting exactly what read_manifest_strictly accepts.
// It gives no reasons: a refused text goes to the strict reader for one.
class Manifest::Parser {
public:
    Parser(TextWindow& text, Manifest& out) : m_text(text), m_out(out) {}

    bool parse() {
        if (!skip_ws() || !take('{')) return false;
        if (!skip_ws()) return false;
        if (peek() == '}') {
            advance();
            return finish();
        }
        for (;;) {
            if (!skip_ws() || peek() != '"') return false;
            m_out.begin_run();
            if (!read_string(RunSink{m_out})) return false;
            if (!skip_ws() || !take(':')) return false;
            if (!read_entry()) return false;
            if (!skip_ws()) return false;
            const char c = take();
            if (c == ',') continue;
            if (c == '}') return finish();
            return false;
        }
    }

private:
    // Where a string's decoded bytes go.
    struct RunSink {
        Manifest& out;
        void append(const char* bytes, std::size_t n) { out.append_to_run(bytes, n); }
    };
    // An entry's key: only whether it is one of the three is kept.
    struct NameSink {
        char head[8] = {};
        std::size_t length = 0;
        void append(const char* bytes, std::size_t n) {
            for (std::size_t i = 0; i < n && length + i < sizeof head; ++i)
                head[length + i] = bytes[i];
            length += n;
        }
        std::string_view name() const {
            return length <= sizeof head ? std::string_view(head, length) : std::string_view();
        }
    };
    struct NoSink {
        void append(const char*, std::size_t) {}
    };

    char peek() const { return *m_text.pos; }
    void advance() { ++m_text.pos; }
    char take() { return *m_text.pos++; }
    bool take(char c) {
        if (!m_text.have(1) || peek() != c) return false;
        advance();
        return true;
    }

    // Skips white space; false when the text ends.
    bool skip_ws() {
        for (;;) {
            while (m_text.pos < m_text.end && is_ws(*m_text.pos)) ++m_text.pos;
            if (m_text.pos < m_text.end) return true;
            if (!m_text.have(1)) return false;
        }
    }

    // Only white space may follow, and every byte must have been read.
    bool finish() { return !skip_ws() && !m_text.failed(); }

    bool literal(std::string_view word) {
        if (!m_text.have(word.size())) return false;
        if (std::string_view(m_text.pos, word.size()) != word) return false;
        m_text.pos += word.size();
        return true;
    }

    // Four hex digits of a \u escape.
    bool hex4(std::uint32_t& out) {
        if (!m_text.have(4)) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const int d = json::hex_digit_value(take());
            if (d < 0) return false;
            out = out << 4 | static_cast<std::uint32_t>(d);
        }
        return true;
    }

    // A string (at its opening quote) decoded into `sink`.
    template <typename Sink>
    bool read_string(Sink&& sink) {
        advance();
        for (;;) {
            const char* run = m_text.pos;
            while (run < m_text.end && is_plain(*run)) ++run;
            sink.append(m_text.pos, static_cast<std::size_t>(run - m_text.pos));
            m_text.pos = run;
            if (!m_text.have(1)) return false;
            const auto c = static_cast<unsigned char>(peek());
            if (is_plain(static_cast<char>(c))) continue;
            if (c == '"') {
                advance();
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                m_text.have(4);  // a sequence cut by the end of the text is ill-formed
                const std::string_view rest(m_text.pos,
                                            static_cast<std::size_t>(m_text.end - m_text.pos));
                const std::size_t length = utf8_sequence_length(rest, 0);
                if (length == 0) return false;
                sink.append(m_text.pos, length);
                m_text.pos += length;
                continue;
            }
            advance();  // the backslash
            if (!m_text.have(1)) return false;
            const char e = take();
            if (const char plain = json::escaped_byte(e)) {
                sink.append(&plain, 1);
                continue;
            }
            if (e != 'u') return false;
            std::uint32_t cp = 0;
            if (!hex4(cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (!m_text.have(2) || m_text.pos[0] != '\\' || m_text.pos[1] != 'u') return false;
                m_text.pos += 2;
                std::uint32_t low = 0;
                if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                cp = json::surrogate_pair(cp, low);
            }
            std::string bytes;
            append_utf8(bytes, static_cast<char32_t>(cp));
            sink.append(bytes.data(), bytes.size());
        }
    }

    // A whole number for `size` or `mtime`: what the strict reader takes as
    // a u64 (digits that fit 64 bits, or "-0"); a fraction, an exponent, a
    // sign or any other kind of value is refused.
    bool read_u64(std::uint64_t& out) {
        if (!skip_ws()) return false;
        auto more_number = [&] {
            return m_text.have(1) &&
                   (is_digit(peek()) || peek() == '.' || peek() == 'e' || peek() == 'E');
        };
        if (peek() == '-') {
            advance();
            if (!take('0') || more_number()) return false;
            out = 0;
            return true;
        }
        if (!is_digit(peek())) return false;
        const char first = take();
        if (first == '0') {
            if (more_number()) return false;
            out = 0;
            return true;
        }
        std::uint64_t value = static_cast<std::uint64_t>(first - '0');
        while (m_text.have(1) && is_digit(peek())) {
            const auto digit = static_cast<std::uint64_t>(take() - '0');
            if (value > (UINT64_MAX - digit) / 10) return false;
            value = value * 10 + digit;
        }
        if (more_number()) return false;
        out = value;
        return true;
    }

    // Any number by the JSON grammar (the strict reader takes every such
    // number where it skips a value, however large or long).
    bool skip_number() {
        if (peek() == '-') advance();
        if (!m_text.have(1)) return false;
        if (peek() == '0') {
            advance();
            if (m_text.have(1) && is_digit(peek())) return false;
        } else if (is_digit(peek())) {
            while (m_text.have(1) && is_digit(peek())) advance();
        } else {
            return false;
        }
        if (m_text.have(1) && peek() == '.') {
            advance();
            if (!m_text.have(1) || !is_digit(peek())) return false;
            while (m_text.have(1) && is_digit(peek())) advance();
        }
        if (m_text.have(1) && (peek() == 'e' || peek() == 'E')) {
            advance();
            if (m_text.have(1) && (peek() == '+' || peek() == '-')) advance();
            if (!m_text.have(1) || !is_digit(peek())) return false;
            while (m_text.have(1) && is_digit(peek())) advance();
        }
        return true;
    }

    // Any value, checked as strictly as it is where it counts; `depth` is
    // the nesting it sits in.
    bool skip_value(int depth) {
        if (!skip_ws()) return false;
        switch (peek()) {
            case 'n':
                return literal("null");
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case '"':
                return read_string(NoSink{});
            case '[':
            case '{': {
                // An object's members are a key and a colon before the value.
                const bool object = peek() == '{';
                const char close = object ? '}' : ']';
                if (++depth > MAX_DEPTH) return false;
                advance();
                if (!skip_ws()) return false;
                if (peek() == close) {
                    advance();
                    return true;
                }
                for (;;) {
                    if (object && (!skip_ws() || peek() != '"' || !read_string(NoSink{}) ||
                                   !skip_ws() || !take(':')))
                        return false;
                    if (!skip_value(depth) || !skip_ws()) return false;
                    const char c = take();
                    if (c == close) return true;
                    if (c != ',') return false;
                }
            }
            default:
                if (peek() == '-' || is_digit(peek())) return skip_number();
                return false;
        }
    }

    // One entry's object; its key is the run so far. Adds its record.
    bool read_entry() {
        const std::size_t key_length = m_out.m_run_length;
        if (!skip_ws() || !take('{') || !skip_ws()) return false;
        bool has_size = false, has_mtime = false, has_hash = false;
        Record r{};
        std::optional<std::size_t> hash_length;
        std::optional<Digest> digest;
        if (peek() == '}') {
            advance();
        } else {
            for (;;) {
                if (!skip_ws() || peek() != '"') return false;
                NameSink name;
                if (!read_string(name)) return false;
                if (!skip_ws() || !take(':')) return false;
                const std::string_view field = name.name();
                if (field == "size") {
                    if (has_size || !read_u64(r.size)) return false;
                    has_size = true;
                } else if (field == "mtime") {
                    if (has_mtime || !read_u64(r.mtime)) return false;
                    has_mtime = true;
                } else if (field == "blake3") {
                    if (has_hash || !skip_ws()) return false;
                    has_hash = true;
                    if (peek() == 'n') {
                        if (!literal("null")) return false;
                    } else if (peek() == '"') {
                        // The form a run writes, read straight from the window.
                        Digest d;
                        if (m_text.have(QUOTED_HASH) && m_text.pos[QUOTED_HASH - 1] == '"' &&
                            digest_of(std::string_view(m_text.pos + 1, QUOTED_HASH - 2), d)) {
                            m_text.pos += QUOTED_HASH;
                            digest = d;
                        } else {
                            if (!read_string(RunSink{m_out})) return false;
                            hash_length = m_out.m_run_length - key_length;
                        }
                    } else {
                        return false;
                    }
                } else if (!skip_value(2)) {
                    return false;
                }
                if (!skip_ws()) return false;
                const char c = take();
                if (c == '}') break;
                if (c != ',') return false;
            }
        }
        if (!has_size || !has_mtime) return false;
        r.hash = NO_HASH;
        if (digest) {
            r.hash = m_out.add_digest(*digest) + 1;
        } else if (hash_length) {
            // The text is still in the run, right after the key.
            r.hash = m_out.store_hash(std::string_view(m_out.run() + key_length, *hash_length),
                                      key_length);
        }
        r.key_length = static_cast<std::uint32_t>(key_length);
        r.key = m_out.finish_run();
        m_out.add_record(r);
        return true;
    }

    TextWindow& m_text;
    Manifest& m_out;
};

std::optional<Manifest> read_manifest(FileOps& ops, int fd, std::uint64_t limit,
                                      std::size_t piece) {
    TextWindow text(ops, fd, limit, piece);
    Manifest manifest;
    if (!Manifest::Parser(text, manifest).parse()) return std::nullopt;
    manifest.finish_reading();
    return manifest;
}

Result<void> read_manifest_strictly(std::string_view text, std::string_view record, Manifest* out) {
    json::Reader reader(text, true);
    TRY(reader.read_object("a map", [&](std::string_view key) -> Result<void> {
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
        if (out) out->insert_or_assign(key, entry);
        return ok();
    }));
    return reader.finish();
}

Result<Manifest> parse_manifest(std::string_view text, std::string_view record) {
    {
        TextWindow window(text);
        Manifest manifest;
        if (Manifest::Parser(window, manifest).parse()) {
            manifest.finish_reading();
            return manifest;
        }
    }
    // Refused: the strict reader says why. Were the two ever to disagree,
    // its reading stands.
    Manifest manifest;
    TRY(read_manifest_strictly(text, record, nullptr));
    TRY(read_manifest_strictly(text, record, &manifest));
    return manifest;
}

// ---- Writing --------------------------------------------------------------

namespace {

std::size_t digit_count(std::uint64_t value) {
    std::size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// A key or hash text as the file holds it, quotes included. Keys come from
// manifest_key and a read manifest, so nearly every one is valid UTF-8
// needing no escape and is copied as it is; anything else goes through the
// JSON writer, and invalid UTF-8 is made valid first so the file stays
// readable.
class QuotedText {
public:
    explicit QuotedText(std::string_view text) : m_text(text) {
        // Eight bytes at a time while none of them can need a look.
        std::size_t start = 0;
        for (; start + 8 <= text.size(); start += 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + start, 8);
            if (may_need_escape(word)) break;
        }
        bool ascii = true;
        for (char c : text.substr(start)) {
            const auto b = static_cast<unsigned char>(c);
            if (b < 0x20 || c == '"' || c == '\\') {
                m_plain = false;
                break;
            }
            if (b >= 0x80) ascii = false;
        }
        if (m_plain && !ascii) m_plain = is_valid_utf8(text);
        if (!m_plain) {
            json::append_quoted(m_quoted,
                                is_valid_utf8(text) ? std::string(text) : to_utf8_lossy(text));
        }
    }

    std::size_t size() const { return m_plain ? m_text.size() + 2 : m_quoted.size(); }

    char* write(char* out) const {
        if (!m_plain) return std::copy(m_quoted.begin(), m_quoted.end(), out);
        *out++ = '"';
        out = std::copy(m_text.begin(), m_text.end(), out);
        *out++ = '"';
        return out;
    }

private:
    // Whether a byte of `word` is a control character, a quotation mark, a
    // backslash or part of a multi-byte sequence.
    static bool may_need_escape(std::uint64_t word) {
        constexpr std::uint64_t ONES = 0x0101010101010101ull;
        constexpr std::uint64_t HIGHS = 0x8080808080808080ull;
        auto has_zero = [](std::uint64_t x) { return (x - ONES) & ~x & HIGHS; };
        const std::uint64_t below_space = (word - ONES * 0x20) & ~word & HIGHS;
        return (below_space | has_zero(word ^ (ONES * '"')) | has_zero(word ^ (ONES * '\\')) |
                (word & HIGHS)) != 0;
    }

    std::string_view m_text;
    bool m_plain = true;
    std::string m_quoted;
};

constexpr std::string_view SIZE_KEY = ":{\"size\":";
constexpr std::string_view MTIME_KEY = ",\"mtime\":";
constexpr std::string_view HASH_KEY = ",\"blake3\":";
constexpr std::string_view NULL_TEXT = "null";

char* write_text(char* out, std::string_view text) {
    return std::copy(text.begin(), text.end(), out);
}

char* write_number(char* out, std::uint64_t value) {
    return std::to_chars(out, out + 20, value).ptr;
}

}  // namespace

std::string serialize_manifest(const Manifest& manifest) {
    // The exact length first, then every entry written straight into place.
    auto hash_size = [&](const Manifest::Record& r) -> std::size_t {
        if (r.hash == Manifest::NO_HASH) return NULL_TEXT.size();
        if (r.hash & Manifest::ODD_HASH) return QuotedText(*manifest.hash_text(r)).size();
        return 66;
    };
    std::size_t length = 2 + (manifest.empty() ? 0 : manifest.size() - 1);
    for (const Manifest::Ref ref : manifest) {
        const Manifest::Record& r = ref.record();
        length += QuotedText(ref.key()).size() + SIZE_KEY.size() + digit_count(r.size) +
                  MTIME_KEY.size() + digit_count(r.mtime) + HASH_KEY.size() + hash_size(r) + 1;
    }
    std::string text(length, '\0');
    char* out = text.data();
    *out++ = '{';
    bool first = true;
    for (const Manifest::Ref ref : manifest) {
        const Manifest::Record& r = ref.record();
        if (!first) *out++ = ',';
        first = false;
        out = QuotedText(ref.key()).write(out);
        out = write_text(out, SIZE_KEY);
        out = write_number(out, r.size);
        out = write_text(out, MTIME_KEY);
        out = write_number(out, r.mtime);
        out = write_text(out, HASH_KEY);
        if (r.hash == Manifest::NO_HASH) {
            out = write_text(out, NULL_TEXT);
        } else if (r.hash & Manifest::ODD_HASH) {
            out = QuotedText(*manifest.hash_text(r)).write(out);
        } else {
            *out++ = '"';
            out = manifest.write_digest(out, r);
            *out++ = '"';
        }
        *out++ = '}';
    }
    *out++ = '}';
    assert(out == text.data() + text.size());
    return text;
}

}  // namespace fv::engine
