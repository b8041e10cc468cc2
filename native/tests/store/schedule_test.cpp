/*
 * Checks how a schedule record is read from JSON and written back. Inputs go through
 * read_schedule, either from text or from an already parsed value, and output is compared as
 * compact text, which pins key order as well as values.
 */
#include "store/records/schedule.hpp"

#include <gtest/gtest.h>

namespace fv::triggers {
namespace {

Result<Schedule> from_text(std::string_view text) {
    return json::parse_text<Schedule>(text, read_schedule);
}

TEST(ScheduleRecord, DefaultIsWrittenInFull) {
    // An unset day is written as null and an empty list as [], so no key is left out.
    EXPECT_EQ(
        json::dump_compact(to_json(Schedule{})),
        R"({"enabled":false,"scheduleType":"daily","time":"02:00","days":[],"dayOfMonth":null})");
}

TEST(ScheduleRecord, ReadsAlternativeKeysAndWritesOnlyCamelCase) {
    // The input mixes key styles, has an unknown "note" and omits the day of month. Reading must
    // accept all of this, and writing must drop the note.
    auto schedule = from_text(
        R"({"enabled":true,"schedule_type":"weekly","time":"07:30","days":[0,4],"note":{"x":1}})");
    ASSERT_TRUE(schedule.has_value()) << schedule.error().message;
    EXPECT_EQ(schedule->schedule_type, ScheduleType::Weekly);
    EXPECT_FALSE(schedule->day_of_month);
    EXPECT_EQ(
        json::dump_compact(to_json(*schedule)),
        R"({"enabled":true,"scheduleType":"weekly","time":"07:30","days":[0,4],"dayOfMonth":null})");
}

TEST(ScheduleRecord, TextMessagesCarryPositionValueMessagesDoNot) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"null", "invalid type: null, expected struct Schedule"},
        {R"({"time":"1"})", "missing field `enabled`"},
        {R"({"enabled":"true","scheduleType":"daily","time":"1","days":[]})",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"enabled":true,"scheduleType":"daily","time":"1","days":[],"day_of_month":-1})",
         "invalid value: integer `-1`, expected u8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto text_result = from_text(c.text);
        ASSERT_FALSE(text_result.has_value());
        // Compared as a prefix, since the column after the line number differs by input.
        EXPECT_TRUE(text_result.error().message.starts_with(std::string(c.message) + " at line 1"))
            << text_result.error().message;
        // Parsing to a value first loses the text positions, so here the message must match
        // exactly.
        auto value_result =
            json::parse_value<Schedule>(nlohmann::json::parse(c.text), read_schedule);
        ASSERT_FALSE(value_result.has_value());
        EXPECT_EQ(value_result.error().message, c.message);
    }
}

}  // namespace
}  // namespace fv::triggers
