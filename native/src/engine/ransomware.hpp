// The ransomware screen: before a run copies anything, looks at its source for
// signs that files are being encrypted (a burst of changes, known ransomware
// suffixes, a damaged canary file, encrypted-looking text files).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/scan.hpp"
#include "util/file_ops.hpp"
#include "util/time.hpp"

namespace fv::engine {

struct RansomwareScanResult {
    std::string risk_level = "low";    // "low", "medium" (one reason), "high" (two or more)
    std::vector<std::string> reasons;  // one per check that raised a concern, in check order
    // Files carrying a known ransomware suffix, as display text, in walk order.
    std::vector<std::string> suspicious_files;
    bool flagged = false;  // reasons is not empty
};

// The canary kept at the top of every screened source folder.
inline constexpr std::string_view CANARY_FILE_NAME = ".ferrovane_canary";
// A sound canary starts with these 16 bytes (the start of canary_text).
inline constexpr std::string_view CANARY_PREFIX = "FerroVane canary";

// The canary's two lines: what the file is, and when it was made.
std::string canary_text(SystemTime created);

// Shannon entropy of `bytes` in bits per byte (0 to 8); 0 for no bytes.
double shannon_entropy(std::span<const unsigned char> bytes);

// The velocity reason for `changed` of `total` files needing a copy, when
// more than 100 changed and more than half of the files did; nothing without
// a previous manifest or for an empty source.
std::optional<std::string> change_velocity_reason(std::uint64_t changed, std::uint64_t total,
                                                  bool has_previous_manifest);

// What the screen reads of the source tree: every regular file in walk
// order, with no exclusion or reserved-name rule applied (only the full
// paths are read).
struct ScreenWalk {
    SourceList files;
};
ScreenWalk walk_for_screen(const std::filesystem::path& source);

// The four checks over the files of a walk made beforehand (the run walks on
// another thread while it reads its own metadata, or hands over its own list
// when its scan left nothing out); the canary is checked now.
RansomwareScanResult screen_source(const std::filesystem::path& source, const SourceList& files,
                                   std::uint64_t changed, std::uint64_t total,
                                   bool has_previous_manifest, FileOps& ops = system_file_ops());

// The four checks over `source` (folder or single file). `changed` and
// `total` come from the run's source list and the destination's manifest.
// Never fails: what cannot be read is passed over, a canary that cannot be
// created is only logged. Creates the canary when it is missing (never
// through a link or over an entry that is in its place; a canary that could
// not be written whole is removed again). The canary and the sampled files
// are read and written through `ops`. Blocking.
RansomwareScanResult scan_for_ransomware(const std::filesystem::path& source, std::uint64_t changed,
                                         std::uint64_t total, bool has_previous_manifest,
                                         FileOps& ops = system_file_ops());

// The "ransomware-warning" payload: {jobId, reasons, riskLevel, suspiciousFiles}.
nlohmann::ordered_json ransomware_warning_payload(std::string_view job_id,
                                                  const RansomwareScanResult& result);

}  // namespace fv::engine
