// The members of a stored run record, described once: their keys in
// history.json and in answers, and whether a stored record must hold them.
// The readers, both writers, the JSON tree and the stored form of new records
// all walk this one list. Internal to the history modules.
#pragma once

#include "store/history.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace fv::store::history_fields {

// One member of a stored record.
template <typename T>
struct Field {
    std::string_view key;
    T BackupRecord::*member;
    bool required = true;
};

// Every field of a record, in the order it is written.
inline constexpr auto RECORD_FIELDS = std::make_tuple(
    Field<std::string>{"id", &BackupRecord::id}, Field<std::string>{"jobId", &BackupRecord::job_id},
    Field<std::string>{"jobName", &BackupRecord::job_name},
    Field<std::string>{"startedAt", &BackupRecord::started_at},
    Field<std::optional<std::string>>{"completedAt", &BackupRecord::completed_at, false},
    Field<std::uint64_t>{"durationSecs", &BackupRecord::duration_secs},
    Field<std::string>{"backupType", &BackupRecord::backup_type},
    Field<std::string>{"status", &BackupRecord::status},
    Field<std::uint64_t>{"filesCopied", &BackupRecord::files_copied},
    Field<std::uint64_t>{"filesSkipped", &BackupRecord::files_skipped},
    Field<std::uint64_t>{"errorsCount", &BackupRecord::errors_count},
    Field<TextList>{"errorMessages", &BackupRecord::error_messages},
    Field<TextList>{"copiedFiles", &BackupRecord::copied_files, false},
    Field<std::string>{"sourcePath", &BackupRecord::source_path},
    Field<std::optional<std::string>>{"destinationPath", &BackupRecord::destination_path, false},
    Field<std::uint64_t>{"cloudFilesUploaded", &BackupRecord::cloud_files_uploaded, false},
    Field<std::optional<std::uint64_t>>{"bytesCopied", &BackupRecord::bytes_copied, false});

inline constexpr std::size_t FIELD_COUNT = std::tuple_size_v<decltype(RECORD_FIELDS)>;
static_assert(FIELD_COUNT <= 32, "one bit per field in a 32-bit mask");

// Calls `fn(field)` for each field, in order.
template <typename Fn>
constexpr void for_each_field(Fn&& fn) {
    std::apply([&](const auto&... field) { (fn(field), ...); }, RECORD_FIELDS);
}

inline constexpr auto FIELD_KEYS =
    std::apply([](const auto&... field) { return std::array{field.key...}; }, RECORD_FIELDS);
inline constexpr auto FIELD_REQUIRED =
    std::apply([](const auto&... field) { return std::array{field.required...}; }, RECORD_FIELDS);

// The bits of the fields a stored record must hold.
inline constexpr std::uint32_t REQUIRED_MASK = [] {
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < FIELD_COUNT; ++i)
        if (FIELD_REQUIRED[i]) mask |= 1u << i;
    return mask;
}();

// The index of the field with this key, or -1.
inline int field_index(std::string_view key) {
    for (std::size_t i = 0; i < FIELD_KEYS.size(); ++i)
        if (FIELD_KEYS[i] == key) return static_cast<int>(i);
    return -1;
}

}  // namespace fv::store::history_fields
