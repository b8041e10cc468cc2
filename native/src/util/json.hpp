// The strict JSON layer: a pull reader over JSON text that every stored or
// exchanged record is read with (keys in any order, unknown keys skipped,
// repeated keys and missing required keys refused), and the writers.
//
// Reader messages follow one set of words: "missing field `{}`", "duplicate
// field `{}`", "unknown variant `{}`, expected {}", "invalid type: {},
// expected {}", "invalid value: {}, expected {}"; a message from reading text
// ends with " at line {} column {}", one from a value that was already parsed
// (a command argument) has no position.
#pragma once

#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fv::json {

// 1-based line and column of a byte in the text.
struct Position {
    std::uint32_t line = 1;
    std::uint32_t column = 1;
};

// A strict reader over one JSON text. It keeps every member of an object as
// written (repeats included), refuses a byte-order mark, invalid UTF-8,
// trailing characters and nesting deeper than 128 levels.
//
// Not thread-safe; the text must outlive the reader.
class Reader {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    // `with_positions` false: messages carry no position (values that came
    // from an already-parsed argument).
    explicit Reader(std::string_view text, bool with_positions = true);

    // The kind of the next value (skips white space). Errors at the end of input.
    Result<Kind> peek();
    bool next_is_null();  // true when the next value is null (does not consume it)

    Result<void> read_null();
    Result<bool> read_bool();
    Result<std::string> read_string();
    // null -> nullopt, a string -> its text.
    Result<std::optional<std::string>> read_optional_string();
    // Whole numbers in range, else "invalid value: integer `N`, expected u8"
    // (u32, u64, i64); a fraction is "invalid type: floating point …".
    Result<std::uint8_t> read_u8();
    Result<std::uint32_t> read_u32();
    Result<std::uint64_t> read_u64();
    Result<std::int64_t> read_i64();
    Result<double> read_f64();
    // Reads and discards the next value, whatever it is (still strictly checked).
    Result<void> skip_value();
    // The next value as a DOM (for small values only).
    Result<nlohmann::ordered_json> read_any();
    // Reads the next value (as strictly as skip_value) and returns its text
    // exactly as written, for a value another reader reads later.
    Result<std::string_view> read_raw();

    // Reads a string that must be one of `variants`; returns its index.
    // "unknown variant `x`, expected one of `a`, `b`, `c`".
    Result<std::size_t> read_variant(std::span<const std::string_view> variants);

    // Reads an array; `element` is called once per element with the reader
    // positioned at it and must consume exactly that element.
    // A non-array gives "invalid type: ..., expected {expected}".
    Result<void> read_array(std::string_view expected,
                            const std::function<Result<void>()>& element);

    // Reads an object; `member` is called for each member in document order
    // (repeats included) with its key and must consume the member's value.
    // A non-object gives "invalid type: ..., expected {expected}".
    Result<void> read_object(std::string_view expected,
                             const std::function<Result<void>(std::string_view key)>& member);

    // Only white space may remain ("trailing characters").
    Result<void> finish();

    // A message with this reader's position appended (when positions are on):
    // the position of the last value started, or of the current byte.
    Error error_at_value(std::string message) const;
    Error error_here(std::string message) const;

    Position position() const;

private:
    class Impl;
    friend class Impl;

    std::string_view m_text;
    std::size_t m_pos = 0;
    std::size_t m_value_start = 0;  // start of the value being read, for messages
    int m_depth = 0;
    bool m_with_positions;
};

// One member of a record, for read_struct. `read` consumes the value.
struct Field {
    std::string_view name;
    bool required = false;
    std::function<Result<void>(Reader&)> read;
    std::string_view alias = {};  // another accepted key for the same member
};

// The reader of one member straight into `target`, for read_struct tables:
// a text, an optional text (null: none), a boolean, a u32, an optional u32
// (null: none) or a list of texts.
using MemberReader = std::function<Result<void>(Reader&)>;
MemberReader read_into(std::string& target);
MemberReader read_into(std::optional<std::string>& target);
MemberReader read_into(bool& target);
MemberReader read_into(std::uint32_t& target);
MemberReader read_into(std::optional<std::uint32_t>& target);
MemberReader read_into(std::vector<std::string>& target);

// Reads a record by the shared rules: keys in any order, compared exactly;
// unknown keys skipped with their value; a known key (or its alias) seen twice
// -> "duplicate field `name`"; after the object, the first required field that
// never appeared, in table order -> "missing field `name`".
// `expected` names the record for a non-object ("struct BackupJob").
Result<void> read_struct(Reader& reader, std::string_view expected, std::span<const Field> fields);
inline Result<void> read_struct(Reader& reader, std::string_view expected,
                                std::initializer_list<Field> fields) {
    return read_struct(reader, expected, std::span<const Field>(fields.begin(), fields.size()));
}

// Reads one whole text with `read` and checks nothing trails it.
template <typename T, typename ReadFn>
Result<T> parse_text(std::string_view text, ReadFn&& read) {
    Reader reader(text, true);
    T value = TRY(read(reader));
    TRY(reader.finish());
    return value;
}

// Reads an already-parsed value (a command argument) with the same reader, so
// both paths apply one set of rules; messages carry no position.
template <typename T, typename Json, typename ReadFn>
Result<T> parse_value(const Json& value, ReadFn&& read) {
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    Reader reader(text, false);
    T out = TRY(read(reader));
    TRY(reader.finish());
    return out;
}

// Writers. Pretty: two-space indent, members in insertion order, no trailing
// newline. Invalid UTF-8 in texts is replaced (U+FFFD) instead of throwing.
std::string dump_pretty(const nlohmann::ordered_json& value);
std::string dump_compact(const nlohmann::ordered_json& value);

// An optional value as written: the value, or null when absent.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Appends `text` as a JSON string (quotes and standard escapes; characters
// outside ASCII as they are; invalid UTF-8 replaced by U+FFFD), for writers
// that stream large files without building a DOM.
void append_quoted(std::string& out, std::string_view text);

}  // namespace fv::json
