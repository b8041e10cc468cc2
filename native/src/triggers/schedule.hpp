// Schedule: a job's timetable record and its JSON forms (camelCase keys, also
// read under "schedule_type" and "day_of_month").
//
// Header-only on purpose: the store's job record embeds it, and the store
// library sits below the triggers library, so nothing here may need linking.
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
inline Result<Schedule> read_schedule(json::Reader& reader) {
    Schedule schedule;
    TRY(json::read_struct(reader, "struct Schedule",
                          {
                              {"enabled", true,
                               [&](json::Reader& r) -> Result<void> {
                                   schedule.enabled = TRY(r.read_bool());
                                   return ok();
                               }},
                              {"scheduleType", true,
                               [&](json::Reader& r) -> Result<void> {
                                   std::size_t index = TRY(r.read_variant(SCHEDULE_TYPE_TEXTS));
                                   schedule.schedule_type = static_cast<ScheduleType>(index);
                                   return ok();
                               },
                               "schedule_type"},
                              {"time", true,
                               [&](json::Reader& r) -> Result<void> {
                                   schedule.time = TRY(r.read_string());
                                   return ok();
                               }},
                              {"days", true,
                               [&](json::Reader& r) -> Result<void> {
                                   schedule.days.clear();
                                   return r.read_array("a sequence", [&]() -> Result<void> {
                                       schedule.days.push_back(TRY(r.read_u8()));
                                       return ok();
                                   });
                               }},
                              {"dayOfMonth", false,
                               [&](json::Reader& r) -> Result<void> {
                                   if (r.next_is_null()) {
                                       TRY(r.read_null());
                                       schedule.day_of_month.reset();
                                   } else {
                                       schedule.day_of_month = TRY(r.read_u8());
                                   }
                                   return ok();
                               },
                               "day_of_month"},
                          }));
    return schedule;
}

// All five keys, in order; an absent day of the month is null.
inline nlohmann::ordered_json to_json(const Schedule& schedule) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["enabled"] = schedule.enabled;
    out["scheduleType"] = std::string(schedule_type_text(schedule.schedule_type));
    out["time"] = schedule.time;
    out["days"] = nlohmann::ordered_json::array();
    for (auto day : schedule.days) out["days"].push_back(day);
    out["dayOfMonth"] = json::or_null(schedule.day_of_month);
    return out;
}

}  // namespace fv::triggers
