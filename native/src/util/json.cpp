/*
 * Parses strict JSON text one value at a time and writes JSON text back out. A Reader holds a view
 * of the text and a cursor. The public reads begin with peek, which skips white space, notes where
 * the value starts and tells its kind from the first byte, after which the Impl primitives consume
 * the token. Arrays and objects call back for their contents, so nested values run on the same
 * cursor and depth counter; read_struct builds on that to match keys against a field table.
 * Failures travel back as Result through TRY, with a line and column added when the reader was
 * made with positions. A caller reads one top-level value and then calls finish to refuse anything
 * left over.
 */
#include "util/json.hpp"

#include "util/json_escape.hpp"
#include "util/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace fv::json {

namespace {

// Counts arrays and objects together. Nested values are read by recursion, so this bound also
// limits how much call stack one text can use.
constexpr int MAX_DEPTH = 128;

// Just the four white space characters JSON allows. std::isspace would also take vertical tab and
// form feed and would depend on the locale.
bool is_ws(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// Formats a float the way the messages show one: always with a fraction or
// an exponent, so 1000 reads "1000.0".
std::string describe_float(double d) {
    // The shortest text that reads back to the same double is far shorter than 64 characters, so
    // the result code is not checked.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, res.ptr);
    // The `n` in the set matches "nan" and "inf", which must not get a fraction. 100000.0 comes
    // out as "1e+05" and stays as it is, since it has an exponent.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// A parsed number, kept in the widest form that holds it exactly.
struct Number {
    // Tells which one of the three members below holds the value; the other two keep their zero
    // and mean nothing.
    enum class Type { Unsigned, Signed, Float } type = Type::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    std::string describe() const {
        switch (type) {
            case Type::Unsigned:
                return "integer `" + std::to_string(u) + "`";
            case Type::Signed:
                return "integer `" + std::to_string(i) + "`";
            case Type::Float:
                return "floating point `" + describe_float(f) + "`";
        }
        // The switch covers each enumerator, so this is reached by no valid type; it gives the
        // function a return on all paths.
        return {};
    }
};

}  // namespace

// The parsing primitives, kept out of the header.
class Reader::Impl {
public:
    static void skip_ws(Reader& r) {
        while (r.m_pos < r.m_text.size() && is_ws(r.m_text[r.m_pos])) ++r.m_pos;
    }

    static bool at_end(const Reader& r) { return r.m_pos >= r.m_text.size(); }
    // Needs a byte under the cursor: test at_end first, as there is no bounds check here.
    static char cur(const Reader& r) { return r.m_text[r.m_pos]; }

    static Error eof_error(const Reader& r, std::string_view what) {
        return r.error_here("EOF while parsing " + std::string(what));
    }

    // Matches byte by byte, because peek judged the value by its first letter alone. "nul" at the
    // end of the text gives the EOF error and "nulx" gives "expected ident" at the x. What follows
    // the literal is not examined: in "nullx" the x is left for the enclosing array or object, or
    // for finish, to refuse.
    static Result<void> expect_literal(Reader& r, std::string_view lit) {
        for (char c : lit) {
            if (at_end(r)) return eof_error(r, "a value");
            if (cur(r) != c) return r.error_here("expected ident");
            ++r.m_pos;
        }
        return ok();
    }

    // Reads the four hex digits of a \u escape.
    static Result<std::uint32_t> read_hex4(Reader& r) {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end(r)) return eof_error(r, "a string");
            const int d = hex_digit_value(cur(r));
            if (d < 0) return r.error_here("invalid escape");
            // Each digit shifts the earlier ones up four bits: 00e9 goes 0, 0, 0xE, 0xE9. Four
            // digits fill 16 bits, so the value cannot overflow.
            v = (v << 4) | static_cast<std::uint32_t>(d);
            ++r.m_pos;
        }
        return v;
    }

    // Parses a string token (cursor on the opening quote), appending its
    // text to `out`.
    static Result<void> parse_string(Reader& r, std::string& out) {
        // The caller has seen the quote through peek, so it is stepped over without a check.
        ++r.m_pos;  // opening quote
        const std::string_view t = r.m_text;
        while (true) {
            // Fast path: copy a run of plain bytes at once.
            std::size_t run = r.m_pos;
            while (run < t.size()) {
                // The cast matters where char is signed: bytes from 0x80 up would be negative
                // there and would pass for control characters.
                auto c = static_cast<unsigned char>(t[run]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++run;
            }
            // The run may be empty, for example between two escapes; the append then adds nothing.
            // The cursor moves to the byte that stopped the run, so the errors below point at that
            // byte.
            out.append(t.data() + r.m_pos, run - r.m_pos);
            r.m_pos = run;
            if (at_end(r)) return eof_error(r, "a string");
            auto c = static_cast<unsigned char>(t[r.m_pos]);
            if (c == '"') {
                ++r.m_pos;
                return ok();
            }
            if (c < 0x20) {
                return r.error_here(
                    "control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c >= 0x80) {
                // A length of 0 means no valid sequence starts here. Otherwise the whole sequence
                // is copied unchanged, so `out` gains only valid UTF-8 from the raw bytes.
                std::size_t len = utf8_sequence_length(t, r.m_pos);
                if (len == 0) return r.error_here("invalid UTF-8 in string");
                out.append(t.data() + r.m_pos, len);
                r.m_pos += len;
                continue;
            }
            // Escape.
            ++r.m_pos;
            if (at_end(r)) return eof_error(r, "a string");
            char e = cur(r);
            // The escape letter is consumed before it is judged, so an "invalid escape" for it is
            // reported one column past the letter.
            ++r.m_pos;
            // A zero result means the letter is not a one-character escape; `u` takes that way too
            // and is handled below.
            if (const char plain = escaped_byte(e)) {
                out.push_back(plain);
                continue;
            }
            if (e != 'u') return r.error_here("invalid escape");
            std::uint32_t cp = TRY(read_hex4(r));
            // The second half of a surrogate pair cannot stand first. Encoding it alone would put
            // invalid UTF-8 into `out`.
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
                return r.error_here("lone leading surrogate in hex escape");
            }
            // A first half is of use only with a second half in an escape directly after it. D83D
            // followed by DE00 joins to U+1F600: 0x3D shifted left by ten bits is 0xF400, plus
            // 0x200, plus 0x10000.
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                // The size test comes first so that both bytes of the next escape's start can be
                // read; the cursor then skips those two and read_hex4 finds the digits.
                if (r.m_pos + 1 >= t.size() || t[r.m_pos] != '\\' || t[r.m_pos + 1] != 'u') {
                    return r.error_here("unexpected end of hex escape");
                }
                r.m_pos += 2;
                std::uint32_t low = TRY(read_hex4(r));
                if (low < 0xDC00 || low > 0xDFFF) {
                    return r.error_here("lone leading surrogate in hex escape");
                }
                cp = surrogate_pair(cp, low);
            }
            append_utf8(out, static_cast<char32_t>(cp));
        }
    }

    // Parses a number token (cursor on '-' or a digit), strictly per JSON.
    static Result<Number> parse_number(Reader& r) {
        const std::string_view t = r.m_text;
        std::size_t start = r.m_pos;
        std::size_t p = r.m_pos;
        bool negative = false;
        if (t[p] == '-') {
            negative = true;
            ++p;
        }
        if (p >= t.size()) {
            r.m_pos = p;
            return eof_error(r, "a value");
        }
        // A leading zero must be the whole integer part: "0" and "0.5" pass, while "01" is refused
        // at the 1.
        if (t[p] == '0') {
            ++p;
            if (p < t.size() && t[p] >= '0' && t[p] <= '9') {
                r.m_pos = p;
                return r.error_here("invalid number");
            }
        } else if (t[p] >= '1' && t[p] <= '9') {
            while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
        } else {
            r.m_pos = p;
            return r.error_here("invalid number");
        }
        // Decided by spelling, not by value: 1.0 and 1e2 become Float although they are whole, and
        // the integer reads then refuse them.
        bool is_float = false;
        if (p < t.size() && t[p] == '.') {
            is_float = true;
            ++p;
            // JSON wants at least one digit after the point, so "1." is an error. The exponent
            // below has the same rule after its optional sign.
            if (p >= t.size() || t[p] < '0' || t[p] > '9') {
                r.m_pos = p;
                return r.error_here(p >= t.size() ? "EOF while parsing a value" : "invalid number");
            }
            while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
        }
        if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
            is_float = true;
            ++p;
            if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
            if (p >= t.size() || t[p] < '0' || t[p] > '9') {
                r.m_pos = p;
                return r.error_here(p >= t.size() ? "EOF while parsing a value" : "invalid number");
            }
            while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
        }
        r.m_pos = p;
        const char* first = t.data() + start;
        const char* last = t.data() + p;
        Number n;
        if (!is_float) {
            if (negative) {
                std::int64_t v = 0;
                // The token still includes its minus sign, which from_chars reads itself. A value
                // below -9223372036854775808 does not fit, and control falls through to the double
                // conversion.
                auto res = std::from_chars(first, last, v);
                if (res.ec == std::errc() && res.ptr == last) {
                    n.type = Number::Type::Signed;
                    n.i = v;
                    // With the type set to Unsigned, the unsigned reads accept "-0" as 0 instead
                    // of refusing it as a negative number.
                    if (v == 0) {  // "-0" is an unsigned zero
                        n.type = Number::Type::Unsigned;
                        n.u = 0;
                    }
                    return n;
                }
            } else {
                std::uint64_t v = 0;
                auto res = std::from_chars(first, last, v);
                if (res.ec == std::errc() && res.ptr == last) {
                    n.type = Number::Type::Unsigned;
                    n.u = v;
                    return n;
                }
            }
        }
        // Floats, and integers too large for 64 bits.
        double d = 0;
        auto res = std::from_chars(first, last, d);
        if (res.ptr != last ||
            (res.ec != std::errc() && res.ec != std::errc::result_out_of_range) ||
            !std::isfinite(d)) {
            // Back to the first byte, so that the message gives the position of the number and not
            // of its end.
            r.m_pos = start;
            return r.error_here("number out of range");
        }
        n.type = Number::Type::Float;
        n.f = d;
        return n;
    }

    // Describes the next value for an "invalid type" message, consuming it.
    static Result<std::string> describe_and_skip(Reader& r) {
        // Callers have already peeked, and peeking again is harmless since the cursor stands on
        // the value. The kind found here matches the read chosen below, so read_null and read_bool
        // cannot come back into invalid_type.
        Kind kind = TRY(r.peek());
        switch (kind) {
            case Kind::Null:
                TRY(r.read_null());
                return std::string("null");
            case Kind::Bool: {
                bool b = TRY(r.read_bool());
                return std::string(b ? "boolean `true`" : "boolean `false`");
            }
            case Kind::Number: {
                Number n = TRY(parse_number(r));
                return n.describe();
            }
            case Kind::String: {
                std::string s;
                TRY(parse_string(r, s));
                // Dumping the text puts the quotes and escapes back, so a line break in the value
                // cannot split the message.
                return "string " + nlohmann::json(s).dump(-1, ' ', false,
                                                          nlohmann::json::error_handler_t::replace);
            }
            case Kind::Array:
                // Skipping still checks the contents, so a malformed array or object reports its
                // own syntax error in place of the type mismatch.
                TRY(r.skip_value());
                return std::string("sequence");
            case Kind::Object:
                TRY(r.skip_value());
                return std::string("map");
        }
        return std::string("value");
    }

    // "invalid type: <what the next value is>, expected <expected>", at the value.
    static Error invalid_type(Reader& r, std::string_view expected) {
        // Skipping an array or object peeks at each value inside and moves m_value_start along.
        // For [1, 2] it would end at the 2; restoring it makes the message point at the opening
        // bracket.
        std::size_t start = r.m_value_start;
        auto described = describe_and_skip(r);
        // A syntax error inside the value wins over the complaint about its type.
        if (!described) return std::move(described).error();
        r.m_value_start = start;
        return r.error_at_value("invalid type: " + described.value() + ", expected " +
                                std::string(expected));
    }

    template <typename T>
    static Result<T> read_integer(Reader& r, std::string_view expected) {
        Kind kind = TRY(r.peek());
        if (kind != Kind::Number) return invalid_type(r, expected);
        Number n = TRY(parse_number(r));
        switch (n.type) {
            case Number::Type::Unsigned:
                // The limit is widened to 64 bits, so nothing is cut off before the comparison.
                // For a u8, 255 is returned, while 256 leaves the switch and becomes "invalid
                // value: integer `256`, expected u8".
                if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                    return static_cast<T>(n.u);
                }
                break;
            case Number::Type::Signed:
                // An unsigned target has no room for a negative number, so that branch is compiled
                // out and -5 ends as an "invalid value", not an "invalid type".
                if constexpr (std::is_signed_v<T>) {
                    if (n.i >= std::numeric_limits<T>::min()) return static_cast<T>(n.i);
                }
                break;
            case Number::Type::Float:
                return r.error_at_value("invalid type: " + n.describe() + ", expected " +
                                        std::string(expected));
        }
        return r.error_at_value("invalid value: " + n.describe() + ", expected " +
                                std::string(expected));
    }
};

Reader::Reader(std::string_view text, bool with_positions)
    : m_text(text), m_with_positions(with_positions) {}

Position Reader::position() const {
    // Counted on demand: positions are only needed for messages.
    Position p;
    std::size_t end = std::min(m_pos, m_text.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (m_text[i] == '\n') {
            ++p.line;
            p.column = 1;
        } else {
            ++p.column;
        }
    }
    return p;
}

Error Reader::error_here(std::string message) const {
    if (m_with_positions) {
        Position p = position();
        message += " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
    }
    return make_error(std::move(message), ErrorKind::InvalidInput);
}

// Unlike error_here, this needs an earlier peek for the value in question, since that is what sets
// m_value_start.
Error Reader::error_at_value(std::string message) const {
    if (m_with_positions) {
        // A second reader over the same text carries the other offset, so this one's cursor stays
        // put and the method can be const.
        Reader probe(m_text, true);
        probe.m_pos = m_value_start;
        return probe.error_here(std::move(message));
    }
    return make_error(std::move(message), ErrorKind::InvalidInput);
}

Result<Reader::Kind> Reader::peek() {
    if (m_pos == 0 && m_text.size() >= 3 && std::memcmp(m_text.data(), "\xEF\xBB\xBF", 3) == 0) {
        return error_here("expected value");  // a byte-order mark is not JSON
    }
    // The white space is consumed for good but the value is not, so calling peek twice gives the
    // same answer.
    Impl::skip_ws(*this);
    if (Impl::at_end(*this)) return Impl::eof_error(*this, "a value");
    // Set after the white space, so messages point at the value itself. Each later peek overwrites
    // it, including those for nested values.
    m_value_start = m_pos;
    char c = Impl::cur(*this);
    switch (c) {
        case 'n':
            return Kind::Null;
        case 't':
        case 'f':
            return Kind::Bool;
        case '"':
            return Kind::String;
        case '[':
            return Kind::Array;
        case '{':
            return Kind::Object;
        default:
            // A lone minus also counts as a number here; parse_number then refuses it.
            if (c == '-' || (c >= '0' && c <= '9')) return Kind::Number;
            return error_here("expected value");
    }
}

// An error from peek reads as false. It is not lost: the read the caller tries next meets the same
// error and returns it.
bool Reader::next_is_null() {
    auto kind = peek();
    return kind && *kind == Kind::Null;
}

Result<void> Reader::read_null() {
    Kind kind = TRY(peek());
    if (kind != Kind::Null) return Impl::invalid_type(*this, "unit");
    return Impl::expect_literal(*this, "null");
}

Result<bool> Reader::read_bool() {
    Kind kind = TRY(peek());
    if (kind != Kind::Bool) return Impl::invalid_type(*this, "a boolean");
    if (Impl::cur(*this) == 't') {
        TRY(Impl::expect_literal(*this, "true"));
        return true;
    }
    TRY(Impl::expect_literal(*this, "false"));
    return false;
}

Result<std::string> Reader::read_string() {
    Kind kind = TRY(peek());
    if (kind != Kind::String) return Impl::invalid_type(*this, "a string");
    std::string out;
    TRY(Impl::parse_string(*this, out));
    return out;
}

Result<std::optional<std::string>> Reader::read_optional_string() {
    Kind kind = TRY(peek());
    if (kind == Kind::Null) {
        TRY(read_null());
        return std::optional<std::string>{};
    }
    if (kind != Kind::String) return Impl::invalid_type(*this, "a string");
    std::string out;
    TRY(Impl::parse_string(*this, out));
    return std::optional<std::string>(std::move(out));
}

Result<void> Reader::append_string(std::string& out) {
    Kind kind = TRY(peek());
    if (kind != Kind::String) return Impl::invalid_type(*this, "a string");
    return Impl::parse_string(*this, out);
}

Result<std::uint8_t> Reader::read_u8() {
    return Impl::read_integer<std::uint8_t>(*this, "u8");
}
Result<std::uint32_t> Reader::read_u32() {
    return Impl::read_integer<std::uint32_t>(*this, "u32");
}
Result<std::uint64_t> Reader::read_u64() {
    return Impl::read_integer<std::uint64_t>(*this, "u64");
}
Result<std::int64_t> Reader::read_i64() {
    return Impl::read_integer<std::int64_t>(*this, "i64");
}

Result<double> Reader::read_f64() {
    Kind kind = TRY(peek());
    if (kind != Kind::Number) return Impl::invalid_type(*this, "f64");
    Number n = TRY(Impl::parse_number(*this));
    switch (n.type) {
        case Number::Type::Unsigned:
            // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
            return static_cast<double>(n.u);
        case Number::Type::Signed:
            return static_cast<double>(n.i);
        case Number::Type::Float:
            return n.f;
    }
    return 0.0;
}

Result<void> Reader::skip_value() {
    Kind kind = TRY(peek());
    switch (kind) {
        case Kind::Null:
            return read_null();
        case Kind::Bool: {
            TRY(read_bool());
            return ok();
        }
        case Kind::Number: {
            TRY(Impl::parse_number(*this));
            return ok();
        }
        case Kind::String: {
            // The text is decoded and thrown away, so that bad escapes, control characters and
            // invalid UTF-8 are refused in skipped values too.
            std::string scratch;
            return Impl::parse_string(*this, scratch);
        }
        case Kind::Array:
            // Recurses through read_array and read_object, so skipped values count towards the
            // same depth limit as values that are kept.
            return read_array("a sequence", [this] { return skip_value(); });
        case Kind::Object:
            return read_object("a map", [this](std::string_view) { return skip_value(); });
    }
    return ok();
}

Result<std::string_view> Reader::read_raw() {
    // Moves the cursor past leading white space before `start` is taken. The value's read stops
    // right after its last byte, so no white space trails either.
    TRY(peek());
    const std::size_t start = m_pos;
    TRY(skip_value());
    // A view into the reader's own text, not a copy: it is valid as long as that text is.
    return m_text.substr(start, m_pos - start);
}

Result<nlohmann::ordered_json> Reader::read_any() {
    Kind kind = TRY(peek());
    switch (kind) {
        case Kind::Null:
            TRY(read_null());
            return nlohmann::ordered_json(nullptr);
        case Kind::Bool:
            return nlohmann::ordered_json(TRY(read_bool()));
        case Kind::Number: {
            Number n = TRY(Impl::parse_number(*this));
            switch (n.type) {
                case Number::Type::Unsigned:
                    return nlohmann::ordered_json(n.u);
                case Number::Type::Signed:
                    return nlohmann::ordered_json(n.i);
                case Number::Type::Float:
                    return nlohmann::ordered_json(n.f);
            }
            return nlohmann::ordered_json();
        }
        case Kind::String:
            return nlohmann::ordered_json(TRY(read_string()));
        case Kind::Array: {
            auto arr = nlohmann::ordered_json::array();
            TRY(read_array("a sequence", [&]() -> Result<void> {
                arr.push_back(TRY(read_any()));
                return ok();
            }));
            return arr;
        }
        case Kind::Object: {
            auto obj = nlohmann::ordered_json::object();
            TRY(read_object("a map", [&](std::string_view key) -> Result<void> {
                // A repeated key overwrites the earlier value and keeps the first one's place in
                // the order, so {"a":1,"b":2,"a":3} becomes a 3, b 2. Callers that must refuse
                // repeats use read_struct.
                obj[std::string(key)] = TRY(read_any());
                return ok();
            }));
            return obj;
        }
    }
    return nlohmann::ordered_json();
}

Result<std::size_t> Reader::read_variant(std::span<const std::string_view> variants) {
    Kind kind = TRY(peek());
    // The wording depends on the count: one name stands alone, two are joined by "or", and more
    // are listed after "one of".
    std::string expected;
    if (variants.size() == 1) {
        expected = "`" + std::string(variants[0]) + "`";
    } else if (variants.size() == 2) {
        expected = "`" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (i) expected += ", ";
            expected += "`" + std::string(variants[i]) + "`";
        }
    }
    if (kind != Kind::String) return Impl::invalid_type(*this, "variant identifier");
    std::string text;
    TRY(Impl::parse_string(*this, text));
    for (std::size_t i = 0; i < variants.size(); ++i) {
        // An exact, case-sensitive comparison. The index follows the order of `variants`, so
        // reordering the caller's table changes what each result means.
        if (variants[i] == text) return i;
    }
    return error_at_value("unknown variant `" + text + "`, expected " + expected);
}

Result<void> Reader::read_array(std::string_view expected,
                                const std::function<Result<void>()>& element) {
    Kind kind = TRY(peek());
    if (kind != Kind::Array) return Impl::invalid_type(*this, expected);
    // Checked before the bracket is consumed, so the message points at it. 128 open levels pass
    // and the 129th is refused. Each successful exit below lowers the count again, so sibling
    // arrays do not add up.
    if (++m_depth > MAX_DEPTH) return error_here("recursion limit exceeded");
    ++m_pos;  // [
    Impl::skip_ws(*this);
    if (Impl::at_end(*this)) return Impl::eof_error(*this, "a list");
    // The empty array is settled before the loop, so `element` is not called for it and a `]`
    // after a comma can be told apart as a trailing comma.
    if (Impl::cur(*this) == ']') {
        ++m_pos;
        --m_depth;
        return ok();
    }
    while (true) {
        // The callback must leave the cursor just past its element. If it consumed nothing, the
        // next test would find the element's own first byte and report a missing `,` or `]`.
        TRY(element());
        Impl::skip_ws(*this);
        if (Impl::at_end(*this)) return Impl::eof_error(*this, "a list");
        char c = Impl::cur(*this);
        if (c == ',') {
            ++m_pos;
            Impl::skip_ws(*this);
            // Ending the input right after a comma is no error yet; it is left for the element's
            // own read to report.
            if (!Impl::at_end(*this) && Impl::cur(*this) == ']')
                return error_here("trailing comma");
            continue;
        }
        if (c == ']') {
            ++m_pos;
            --m_depth;
            return ok();
        }
        return error_here("expected `,` or `]`");
    }
}

Result<void> Reader::read_object(std::string_view expected,
                                 const std::function<Result<void>(std::string_view key)>& member) {
    Kind kind = TRY(peek());
    if (kind != Kind::Object) return Impl::invalid_type(*this, expected);
    if (++m_depth > MAX_DEPTH) return error_here("recursion limit exceeded");
    ++m_pos;  // {
    Impl::skip_ws(*this);
    if (Impl::at_end(*this)) return Impl::eof_error(*this, "an object");
    if (Impl::cur(*this) == '}') {
        ++m_pos;
        --m_depth;
        return ok();
    }
    // One buffer serves all the members. The view handed to `member` points into it and goes stale
    // when the next key is read, so a callback that keeps a key must copy it.
    std::string key;
    while (true) {
        Impl::skip_ws(*this);
        if (Impl::at_end(*this)) return Impl::eof_error(*this, "an object");
        if (Impl::cur(*this) != '"') {
            // Empty objects returned above, so a `}` at this point can only come after a comma.
            return error_here(Impl::cur(*this) == '}' ? "trailing comma" : "key must be a string");
        }
        key.clear();
        TRY(Impl::parse_string(*this, key));
        Impl::skip_ws(*this);
        if (Impl::at_end(*this)) return Impl::eof_error(*this, "an object");
        if (Impl::cur(*this) != ':') return error_here("expected `:`");
        ++m_pos;
        TRY(member(key));
        Impl::skip_ws(*this);
        if (Impl::at_end(*this)) return Impl::eof_error(*this, "an object");
        char c = Impl::cur(*this);
        if (c == ',') {
            ++m_pos;
            continue;
        }
        if (c == '}') {
            ++m_pos;
            --m_depth;
            return ok();
        }
        return error_here("expected `,` or `}`");
    }
}

// Call it after the top-level value has been read. It consumes white space only, and the error
// points at the first extra byte.
Result<void> Reader::finish() {
    Impl::skip_ws(*this);
    if (!Impl::at_end(*this)) return error_here("trailing characters");
    return ok();
}

// The returned function holds a reference to `target`, as do the other overloads, so the target
// must outlive it. A failed read returns before the assignment and leaves the old value in place.
MemberReader read_into(std::string& target) {
    return [&target](Reader& r) -> Result<void> {
        target = TRY(r.read_string());
        return ok();
    };
}

MemberReader read_into(std::optional<std::string>& target) {
    return [&target](Reader& r) -> Result<void> {
        target = TRY(r.read_optional_string());
        return ok();
    };
}

MemberReader read_into(bool& target) {
    return [&target](Reader& r) -> Result<void> {
        target = TRY(r.read_bool());
        return ok();
    };
}

MemberReader read_into(std::uint32_t& target) {
    return [&target](Reader& r) -> Result<void> {
        target = TRY(r.read_u32());
        return ok();
    };
}

MemberReader read_into(std::optional<std::uint32_t>& target) {
    return [&target](Reader& r) -> Result<void> {
        // Tested first because read_u32 would refuse null as an invalid type. A null clears a
        // value set earlier, whereas a key that never appears leaves the target untouched.
        if (r.next_is_null()) {
            TRY(r.read_null());
            target.reset();
        } else {
            target = TRY(r.read_u32());
        }
        return ok();
    };
}

MemberReader read_into(std::vector<std::string>& target) {
    return [&target](Reader& r) -> Result<void> {
        // Makes the read replace the list instead of adding to it. A failure partway leaves the
        // elements read so far in `target`.
        target.clear();
        return r.read_array("a sequence", [&]() -> Result<void> {
            target.push_back(TRY(r.read_string()));
            return ok();
        });
    };
}

Result<void> read_struct(Reader& reader, std::string_view expected, std::span<const Field> fields) {
    // Records have a handful of fields: a small bitset of those seen is enough.
    std::vector<bool> seen(fields.size(), false);
    TRY(reader.read_object(expected, [&](std::string_view key) -> Result<void> {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const Field& f = fields[i];
            // An empty alias means there is none. Without that test, the key "" would match the
            // first field that has no alias.
            if (key != f.name && (f.alias.empty() || key != f.alias)) continue;
            if (seen[i]) {
                // The cursor is just past the colon here and m_value_start still belongs to an
                // earlier value; peek moves it to the repeated one.
                TRY(reader.peek());  // point the message at the repeated value
                return reader.error_at_value("duplicate field `" + std::string(f.name) + "`");
            }
            seen[i] = true;
            // Returning here means the first matching entry takes the key. Its reader must consume
            // the whole value, or read_object fails at the next separator.
            return f.read(reader);
        }
        return reader.skip_value();
    }));
    // Can run only after the whole object, since keys come in any order. The position in the
    // message is therefore just past the closing brace.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i]) {
            return reader.error_here("missing field `" + std::string(fields[i].name) + "`");
        }
    }
    return ok();
}

std::string dump_pretty(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::ordered_json& value) {
    // An indent of -1 puts everything on one line without spaces.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// Appends the UTF-8 sequence at `i`, or U+FFFD for a byte that starts none;
// returns the index after what was read.
std::size_t append_utf8_sequence(std::string& out, std::string_view text, std::size_t i) {
    std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
        out += "\xEF\xBF\xBD";
        // Moves on by one byte only, so a valid character right after a bad byte is still kept.
        return i + 1;
    }
    out.append(text.data() + i, len);
    return i + len;
}

}  // namespace

// Works in turns: copy a plain run, then handle the one byte that stopped it. `out` is added to
// and never cleared, so a caller can build a larger text around the string.
void append_quoted(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        // Most of a text needs no escape: copy each such run at once.
        std::size_t run = i;
        while (run < text.size()) {
            auto c = static_cast<unsigned char>(text[run]);
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
            ++run;
        }
        out.append(text.data() + i, run - i);
        i = run;
        if (i == text.size()) break;
        auto c = static_cast<unsigned char>(text[i]);
        // Taken before the switch, because the helper moves `i` by a whole sequence while the
        // switch is followed by a step of one byte.
        if (c >= 0x80) {
            i = append_utf8_sequence(out, text, i);
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Only control characters below 0x20 get this far, so the first two digits are
                // fixed. 0x1F gives the digits 1 and f.
                out += "\\u00";
                out.push_back(HEX[c >> 4]);
                out.push_back(HEX[c & 0x0F]);
        }
        ++i;
    }
    out.push_back('"');
}

std::string written_text(std::string_view text) {
    // Valid text is copied whole; the slower rebuild runs only when something must be replaced. It
    // uses the same helper as append_quoted, so both replace the same bytes.
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    // A replacement turns one byte into three, so the extra 8 bytes cover four of them before the
    // string has to grow.
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) i = append_utf8_sequence(out, text, i);
    return out;
}

}  // namespace fv::json
