// Schedule: a job's timetable record and its JSON forms (camelCase keys, also
// read under "schedule_type" and "day_of_month"). It names the triggers'
// vocabulary, but the store's job record embeds it, so it lives with the store.
#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fv::triggers {

enum class ScheduleType { Daily, Weekly, Monthly };

inline constexpr std::array<std::string_view, 3> SCHEDULE_TYPE_TEXTS = {"daily", "weekly",
                                                                        "monthly"};

inline std::string_view schedule_type_text(ScheduleType type) {
    return SCHEDULE_TYPE_TEXTS[static_cast<std::size_t>(type)];
}

// Values are stored as given; the schedule task decides what they mean
// (a time it cannot read never fires, a weekday above 6 never matches).
struct Schedule {
    bool enabled = false;
    ScheduleType schedule_type = ScheduleType::Daily;
    std::string time = "02:00";      // local "HH:MM"
    std::vector<std::uint8_t> days;  // 0 = Monday .. 6 = Sunday
    std::optional<std::uint8_t> day_of_month;

    bool operator==(const Schedule&) const = default;
};

// Reads one schedule object. Errors in the JSON layer's words; a null or any
// non-object is "invalid type: ..., expected struct Schedule".
Result<Schedule> read_schedule(json::Reader& reader);

// All five keys, in order; an absent day of the month is null.
nlohmann::ordered_json to_json(const Schedule& schedule);

}  // namespace fv::triggers
