/*
 * Checks the exact error texts and positions a JSON reader reports, and the layout the writer
 * produces. The sample record is described once, in read_sample, and that function is run both
 * over raw text and over an already parsed value: errors from text end in a line and column,
 * errors from a value do not. Further tests cover skipped keys, the depth limit and output of
 * ill-formed UTF-8.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace fv::json {
namespace {

// A small record in the shape of the stored ones.
struct Sample {
    std::string name;
    std::uint32_t count = 0;
    std::optional<std::string> note;
    std::vector<std::string> tags;
    // Index into KINDS. It stays 0 when the key is absent, so an absent kind and "daily" look the
    // same here.
    std::size_t kind = 0;
};

// The order matters twice: read_variant yields the position of the match, so "monthly" gives 2,
// and the unknown-variant message lists the names in this order.
constexpr std::string_view KINDS[] = {"daily", "weekly", "monthly"};

Result<Sample> read_sample(Reader& r) {
    Sample s;
    // An entry gives a key, whether it must be present, and the callback that reads its value; the
    // last one adds a second accepted key. The callbacks write into s by reference, so s must
    // outlive this call.
    TRY(read_struct(r, "struct Sample",
                    {
                        {"name", true,
                         [&](Reader& rr) -> Result<void> {
                             s.name = TRY(rr.read_string());
                             return ok();
                         }},
                        {"count", true,
                         [&](Reader& rr) -> Result<void> {
                             s.count = TRY(rr.read_u32());
                             return ok();
                         }},
                        {"note", false,
                         [&](Reader& rr) -> Result<void> {
                             s.note = TRY(rr.read_optional_string());
                             return ok();
                         }},
                        {"tags", false,
                         [&](Reader& rr) -> Result<void> {
                             // The inner callback runs once per element. A failing element ends
                             // the read with its own error, as [null] does with "expected a
                             // string".
                             return rr.read_array("a sequence", [&]() -> Result<void> {
                                 s.tags.push_back(TRY(rr.read_string()));
                                 return ok();
                             });
                         }},
                        {"kind", false,
                         [&](Reader& rr) -> Result<void> {
                             s.kind = TRY(rr.read_variant(KINDS));
                             return ok();
                         },
                         "kind_alias"},
                    }));
    return s;
}

std::string text_error(std::string_view text) {
    auto r = parse_text<Sample>(text, read_sample);
    // The marker makes a wrongly accepted text show up as a mismatch, without calling error() on a
    // success.
    return r ? std::string("<ok>") : r.error().message;
}

TEST(JsonReader, MessagesFromText) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Columns count from 1. A duplicate is reported where its value starts: in the third case the
    // second `name` key fills columns 23 to 28 and the colon is 29, so the error is at 30. A
    // missing field is known only after the closing brace: {"count":1} is 11 characters long,
    // hence column 12.
    const Case cases[] = {
        {R"({"count":1})", "missing field `name` at line 1 column 12"},
        {R"({"name":"a"})", "missing field `count` at line 1 column 13"},
        {R"({"name":"a","count":1,"name":"a"})", "duplicate field `name` at line 1 column 30"},
        {R"({"name":"a","count":1,"kind":"hourly"})",
         "unknown variant `hourly`, expected one of `daily`, `weekly`, `monthly` at line 1 column "
         "30"},
        {R"({"name":"a","count":1,"kind":"daily","kind_alias":"weekly"})",
         "duplicate field `kind` at line 1 column 51"},
        {R"({"name":5,"count":1})",
         "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"name":null,"count":1})", "invalid type: null, expected a string at line 1 column 9"},
        {R"({"name":"a","count":-1})",
         "invalid value: integer `-1`, expected u32 at line 1 column 21"},
        {R"({"name":"a","count":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        {R"({"name":"a","count":2.5})",
         "invalid type: floating point `2.5`, expected u32 at line 1 column 21"},
        {R"({"name":"a","count":1e3})",
         "invalid type: floating point `1000.0`, expected u32 at line 1 column 21"},
        {R"({"name":"a","count":true})",
         "invalid type: boolean `true`, expected u32 at line 1 column 21"},
        {R"({"name":"a","count":1,"tags":null})",
         "invalid type: null, expected a sequence at line 1 column 30"},
        {R"({"name":"a","count":1,"tags":[null]})",
         "invalid type: null, expected a string at line 1 column 31"},
        {R"(["a"])", "invalid type: sequence, expected struct Sample at line 1 column 1"},
        {"null", "invalid type: null, expected struct Sample at line 1 column 1"},
        {R"({"name":"a","count":1} x)", "trailing characters at line 1 column 24"},
        {"{\"name\":\"a\",\n\"count\":", "EOF while parsing a value at line 2 column 9"},
        {"", "EOF while parsing a value at line 1 column 1"},
        {"\xEF\xBB\xBF{\"name\":\"a\",\"count\":1}", "expected value at line 1 column 1"},
        {"{\"name\":\"a\xff\",\"count\":1}", "invalid UTF-8 in string at line 1 column 11"},
        {"{\"name\":\"a\x01\",\"count\":1}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {R"({"name":"a","count":1,})", "trailing comma at line 1 column 23"},
        {R"({"name":"a","count":01})", "invalid number at line 1 column 22"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text_error(c.text), c.message);
    }
}

TEST(JsonReader, ValueFormHasNoPosition) {
    auto v = nlohmann::json::parse(R"({"count": -1, "name": "x"})");
    auto r = parse_value<Sample>(v, read_sample);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid value: integer `-1`, expected u32");
    // Both required fields are absent; the one listed first in read_sample is named.
    auto missing = parse_value<Sample>(nlohmann::json::object(), read_sample);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `name`");
}

TEST(JsonReader, ReadsRecordWithUnknownKeysEscapesAndBounds) {
    // The key `extra` appears twice, as an object and then a number, and is skipped both times, so
    // the duplicate check does not cover unknown keys. The two escapes after the space are a
    // surrogate pair for one code point, U+1F600, which takes four bytes in UTF-8.
    auto r = parse_text<Sample>(
        R"({"extra":{"deep":[1,{"x":null}]},"name":"caf\u00e9 \ud83d\ude00","count":4294967295,)"
        R"("note":null,"tags":["a","b"],"extra":2,"kind":"monthly"})",
        read_sample);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->name, "caf\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(r->count, 4294967295u);
    EXPECT_FALSE(r->note);
    EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r->kind, 2u);
}

TEST(JsonReader, RefusesExcessiveNesting) {
    std::string deep(1000, '[');
    deep += std::string(1000, ']');
    Reader r(deep);
    auto res = r.skip_value();
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().message.find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonWriter, PrettyLayoutAndInvalidUtf8) {
    nlohmann::ordered_json j;
    j["b"] = 1;
    j["a"] = nlohmann::ordered_json::array();
    j["c"] = {{"x", nullptr}};
    j["d"] = nlohmann::ordered_json::object();
    EXPECT_EQ(dump_pretty(j),
              "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {\n    \"x\": null\n  },\n  \"d\": {}\n}");
    EXPECT_EQ(dump_compact(j), R"({"b":1,"a":[],"c":{"x":null},"d":{}})");
    // The byte ff cannot occur in UTF-8, and the library's own dump throws on it by default; here
    // it has to come out as U+FFFD, bytes EF BF BD.
    nlohmann::ordered_json bad = std::string("a\xff");
    EXPECT_EQ(dump_compact(bad), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace fv::json
