/*
 * Converts a job's timetable between its record and JSON. Reading lets json::read_struct run a
 * handler for each key, filling a local Schedule that is returned only when the whole object was
 * read. Values are not checked for meaning here, so a weekday of 9 is kept. Writing uses the
 * camelCase names alone, so a record read under the older spellings changes to them when next
 * written.
 */
#include "store/records/schedule.hpp"

namespace fv::triggers {

Result<Schedule> read_schedule(json::Reader& reader) {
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
                                   // The cast relies on SCHEDULE_TYPE_TEXTS and ScheduleType
                                   // sharing one order: "weekly" is at 1, which is
                                   // ScheduleType::Weekly.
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
                                   // Starting from an empty list leaves only this array's items,
                                   // in their order and with duplicates kept.
                                   schedule.days.clear();
                                   return r.read_array("a sequence", [&]() -> Result<void> {
                                       schedule.days.push_back(TRY(r.read_u8()));
                                       return ok();
                                   });
                               }},
                              {"dayOfMonth", false,
                               [&](json::Reader& r) -> Result<void> {
                                   // A null has to be consumed as a value before the reader can go
                                   // on. It gives the same empty day as leaving the key out, which
                                   // is allowed for this key alone.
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

nlohmann::ordered_json to_json(const Schedule& schedule) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["enabled"] = schedule.enabled;
    out["scheduleType"] = std::string(schedule_type_text(schedule.schedule_type));
    out["time"] = schedule.time;
    // Set to an array before the loop, because a schedule without days would otherwise have no
    // "days" key, which read_schedule requires.
    out["days"] = nlohmann::ordered_json::array();
    for (auto day : schedule.days) out["days"].push_back(day);
    out["dayOfMonth"] = json::or_null(schedule.day_of_month);
    return out;
}

}  // namespace fv::triggers
