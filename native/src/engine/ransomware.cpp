/*
 * Judges a source tree by up to four independent signs and turns the number of signs found into a
 * risk level. screen_source drives it: the change counts are weighed first, then one shared file
 * list serves the suffix check and the entropy sampling, with the canary check between them. The
 * checks share nothing but the result object, to which each concern adds a single reason, so the
 * order of the calls is the order of the reasons. Trouble opening or reading a sampled file, or
 * creating the canary, is logged and adds no reason, while an existing canary that cannot be read
 * does add one.
 */
#include "engine/ransomware.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <random>

#include "engine/copy.hpp"
#include "engine/exclusion.hpp"
#include "engine/scan.hpp"
#include "util/log.hpp"
#include "util/sys_error.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace fv::engine {
namespace {

constexpr std::string_view LOG_TARGET = "ferrovane_lib::ransomware";

// Both velocity limits are exclusive and must be passed together; see change_velocity_reason.
constexpr std::uint64_t VELOCITY_MIN_CHANGED = 100;
constexpr double VELOCITY_MIN_RATIO = 0.5;
// At most 20 files of 8192 bytes are sampled, so the entropy check reads no more than 160 KiB
// however large the tree is.
constexpr std::size_t ENTROPY_MAX_FILES = 20;
constexpr std::size_t ENTROPY_SAMPLE_BYTES = 8192;
constexpr std::size_t ENTROPY_MIN_SAMPLES = 5;
constexpr double ENTROPY_THRESHOLD = 7.8;
// A canary is a few dozen bytes; anything far larger is not read whole.
constexpr std::size_t CANARY_MAX_BYTES = 1 << 20;

// Compared case-sensitively with the end of a file's name, first match wins.
constexpr std::array<std::string_view, 28> RANSOMWARE_SUFFIXES = {
    ".encrypted", ".locked",  ".crypto",     ".locky",     ".cerber", ".wannacry",     ".zzz",
    ".crypt",     ".aaa",     ".abc",        ".xyz",       ".zzzzz",  ".micro",        ".vvv",
    ".ecc",       ".ezz",     ".exx",        ".r5a",       ".WNCRY",  ".wcry",         ".wncrypt",
    ".crinf",     ".crjoker", ".EnCiPhErEd", ".LeChiffre", ".onion",  ".breaking_bad", ".paymst"};

// Compared with the end of the lower-cased name.
constexpr std::array<std::string_view, 23> TEXT_SUFFIXES = {
    ".txt", ".csv", ".htm", ".html", ".json", ".xml",  ".md", ".rtf",
    ".log", ".ini", ".cfg", ".yaml", ".yml",  ".toml", ".js", ".ts",
    ".css", ".py",  ".rs",  ".java", ".c",    ".cpp",  ".h"};

// Formats with a fixed number of decimals for logs and reasons: fixed(7.8512, 2) gives "7.85".
// snprintf keeps within the buffer and would cut a longer text short.
std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// Whether `name` ends with `suffix` (ASCII) when ASCII letters are compared
// lower-cased.
bool ends_with_lowered(std::string_view name, std::string_view suffix) {
    // Without this test the subtraction below would wrap around for a name shorter than the
    // suffix.
    if (name.size() < suffix.size()) return false;
    const std::string_view tail = name.substr(name.size() - suffix.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // Only the name's byte is folded, so `suffix` must already be lower case: "NOTES.TXT"
        // matches ".txt", but a ".TXT" in the table would match nothing.
        if (c != suffix[i]) return false;
    }
    return true;
}

// Collects the matching files first and adds one reason for all of them, so a thousand matches
// weigh as much in the risk level as one.
void check_known_extensions(const SourceList& files, RansomwareScanResult& out) {
    std::vector<std::string> found;
    for (const SourceFile entry : files) {
        // The name as raw bytes: every suffix is ASCII, and making a name
        // valid UTF-8 keeps its ASCII bytes as they are, so the raw bytes give
        // the same answer as the name's text, which is not made for every
        // file of a large tree.
        const std::string_view name = last_component(entry.full_path);
        // Each suffix starts with its only dot, which makes the match cover the whole extension:
        // "a.zzzzz" ends with ".zzzzz" but not with ".zzz".
        for (std::string_view suffix : RANSOMWARE_SUFFIXES) {
            if (!name.ends_with(suffix)) continue;
            std::string path = to_utf8_lossy(entry.full_path);
            log(LogLevel::Debug, LOG_TARGET, "Found ransomware extension",
                {{"file", path}, {"extension", std::string(suffix)}});
            found.push_back(std::move(path));
            break;
        }
    }
    if (found.empty()) return;
    out.reasons.push_back("Found " + std::to_string(found.size()) +
                          " file(s) with known ransomware extensions");
    out.suspicious_files.insert(out.suspicious_files.end(), found.begin(), found.end());
}

// Creates the canary only where nothing is: never through a link, never over
// an entry that appeared meanwhile. A canary that could not be written whole
// is removed again, or the next screen would take it for tampering.
Result<void> create_canary(const std::filesystem::path& path, FileOps& ops) {
    UniqueFd fd(ops.open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
    if (!fd.valid()) return make_error(errno_text(errno), ErrorKind::Io);
    Result<void> written = write_all(ops, fd.get(), canary_text(std::chrono::system_clock::now()));
    // Closing can report a write error that the writes themselves did not. It is checked only
    // after a successful write, so an earlier error is not replaced by a later one.
    if (written && fd.close_checked() != 0) written = io_error(errno);
    if (!written) ::unlink(path.c_str());
    return written;
}

// The canary's text; a link in its place is not followed and a FIFO does not
// block the run.
Result<std::string> read_canary(const std::filesystem::path& path, FileOps& ops) {
    UniqueFd fd(ops.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0));
    if (!fd.valid()) return make_error(errno_text(errno), ErrorKind::Io);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return make_error(errno_text(errno), ErrorKind::Io);
    // The type is taken from the open descriptor, not from the path, so the file that was checked
    // is the one read below.
    if (!S_ISREG(st.st_mode)) return make_error("not a regular file", ErrorKind::Io);
    std::string text =
        TRY(read_all(ops, fd.get(), CANARY_MAX_BYTES, static_cast<std::uint64_t>(st.st_size)));
    // Contents that are not text end up as an unreadable canary in check_canary_file, not as a
    // corrupted one; either way one reason is added.
    if (!is_valid_utf8(text)) return make_error("stream did not contain valid UTF-8");
    return text;
}

// Creates a missing canary or examines the one that is there. A canary made in this run adds no
// reason and is not read back; it serves as evidence from the next screen on.
void check_canary_file(const std::filesystem::path& source, FileOps& ops,
                       RansomwareScanResult& out) {
    const std::filesystem::path path = source / CANARY_FILE_NAME;
    const std::string path_text = path_to_text(path);
    struct stat st {};
    // stat follows links. A link to an existing file therefore counts as present and is then
    // refused by read_canary, which adds a reason; a dangling link counts as missing, and
    // create_canary fails on it, which is only logged.
    if (::stat(path.c_str(), &st) != 0) {
        if (auto created = create_canary(path, ops); created) {
            log(LogLevel::Info, LOG_TARGET, "Created canary file", {{"path", path_text}});
        } else {
            log(LogLevel::Error, LOG_TARGET, "Failed to create canary file",
                {{"path", path_text}, {"error", created.error().message}});
        }
        return;
    }
    auto text = read_canary(path, ops);
    if (!text) {
        out.reasons.push_back("Canary file exists but could not be read: " + text.error().message);
        log(LogLevel::Warn, LOG_TARGET, "Failed to read canary file",
            {{"path", path_text}, {"error", text.error().message}});
        return;
    }
    // Only the fixed start is compared, because the rest of the text holds a creation time that
    // differs from one canary to the next.
    if (!text->starts_with(CANARY_PREFIX)) {
        out.reasons.push_back(
            "Canary file exists but contents are corrupted \xE2\x80\x94 possible tampering");
        log(LogLevel::Warn, LOG_TARGET, "Canary file corrupted", {{"path", path_text}});
        return;
    }
    log(LogLevel::Debug, LOG_TARGET, "Canary file verified successfully");
}

// One generator per thread, seeded at that thread's first use, so screens on several threads need
// no lock.
std::mt19937_64& thread_random() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return engine;
}

// Averages the entropy of a random sample of text-like files. Plain text uses few byte values
// unevenly and stays well below 8 bits per byte, while encrypted data comes close to it.
void check_entropy(const SourceList& files, FileOps& ops, RansomwareScanResult& out) {
    // C strings into the list, which outlives the check.
    std::vector<const char*> text_files;
    for (const SourceFile entry : files) {
        // Raw bytes, as in check_known_extensions.
        const std::string_view name = last_component(entry.full_path);
        for (std::string_view suffix : TEXT_SUFFIXES) {
            if (ends_with_lowered(name, suffix)) {
                text_files.push_back(entry.c_path());
                break;
            }
        }
    }
    if (text_files.empty()) {
        log(LogLevel::Debug, LOG_TARGET, "No text-like files found for entropy analysis");
        return;
    }
    // Shuffling must come before the cut: otherwise a tree with more than 20 candidates would have
    // the same first files of the walk sampled every time.
    std::shuffle(text_files.begin(), text_files.end(), thread_random());
    if (text_files.size() > ENTROPY_MAX_FILES) text_files.resize(ENTROPY_MAX_FILES);

    double sum = 0;
    std::size_t samples = 0;
    std::array<unsigned char, ENTROPY_SAMPLE_BYTES> buffer;
    for (const char* entry : text_files) {
        const std::string file = to_utf8_lossy(entry);
        // O_NONBLOCK keeps the open from hanging if the path has become a FIFO since the walk.
        UniqueFd fd(ops.open(entry, O_RDONLY | O_NONBLOCK, 0));
        if (!fd.valid()) {
            log(LogLevel::Debug, LOG_TARGET, "Failed to open file for entropy analysis",
                {{"file", file}, {"error", errno_text(errno)}});
            continue;
        }
        // One read: what it returns is the sample.
        auto read = read_some(ops, fd.get(), std::as_writable_bytes(std::span(buffer)));
        if (!read) {
            log(LogLevel::Debug, LOG_TARGET, "Failed to read file for entropy analysis",
                {{"file", file}, {"error", read.error().message}});
            continue;
        }
        const std::size_t got = *read;
        if (got == 0) {
            log(LogLevel::Debug, LOG_TARGET, "Skipped empty file in entropy analysis",
                {{"file", file}});
            continue;
        }
        // Only the first `got` bytes belong to this file; the rest of the buffer is unset or left
        // from an earlier, longer sample.
        const double entropy = shannon_entropy(std::span(buffer).first(got));
        log(LogLevel::Debug, LOG_TARGET, "Entropy sample",
            {{"file", file}, {"entropy", fixed(entropy, 4)}, {"bytes_read", std::to_string(got)}});
        sum += entropy;
        ++samples;
    }
    if (samples == 0) {
        log(LogLevel::Debug, LOG_TARGET, "No text-like files found for entropy analysis");
        return;
    }
    // Files that were skipped are not replaced by others, so 20 chosen files of which 16 are empty
    // or unreadable leave 4 samples and no verdict.
    if (samples < ENTROPY_MIN_SAMPLES) {
        log(LogLevel::Debug, LOG_TARGET,
            "Too few text-like files sampled for reliable entropy analysis \xE2\x80\x94 skipping",
            {{"sampled_count", std::to_string(samples)},
             {"min_required", std::to_string(ENTROPY_MIN_SAMPLES)}});
        return;
    }
    // Each sample has the same weight whatever its length.
    const double average = sum / static_cast<double>(samples);
    log(LogLevel::Info, LOG_TARGET, "Entropy analysis complete",
        {{"avg_entropy", fixed(average, 4)}, {"files_sampled", std::to_string(samples)}});
    // The unrounded average is compared, but the reason shows two decimals: 7.804 is above the
    // limit and appears as "7.80/8.0".
    if (average > ENTROPY_THRESHOLD) {
        out.reasons.push_back("High average file entropy (" + fixed(average, 2) + "/8.0 across " +
                              std::to_string(samples) + " files) suggests encryption");
    }
}

}  // namespace

// Must begin with CANARY_PREFIX, which check_canary_file looks for. Changing that constant would
// make the canaries already in users' folders count as corrupted.
std::string canary_text(SystemTime created) {
    return std::string(CANARY_PREFIX) +
           " - do not delete: FerroVane checks this file to detect ransomware.\nCreated: " +
           format_rfc3339(created) + "\n";
}

// Sums -p × log2(p) over the byte values that occur. For "aabb" two values have p = 0.5 and add
// 0.5 each, giving 1 bit per byte. A sample of n bytes cannot exceed log2(n), so 128 bytes reach 7
// at most.
double shannon_entropy(std::span<const unsigned char> bytes) {
    if (bytes.empty()) return 0;
    std::array<std::uint64_t, 256> counts{};
    for (unsigned char b : bytes) ++counts[b];
    const double n = static_cast<double>(bytes.size());
    double h = 0;
    for (std::uint64_t count : counts) {
        // log2(0) is minus infinity, and multiplying it by zero would turn the whole sum into NaN.
        if (count == 0) continue;
        const double p = static_cast<double>(count) / n;
        h -= p * std::log2(p);
    }
    return h;
}

std::optional<std::string> change_velocity_reason(std::uint64_t changed, std::uint64_t total,
                                                  bool has_previous_manifest) {
    // A zero total must be ruled out before the division.
    if (!has_previous_manifest || total == 0) return std::nullopt;
    const double ratio = static_cast<double>(changed) / static_cast<double>(total);
    // 101 of 201 files (about 0.502) gives a reason; 101 of 202 (exactly 0.5) and 100 of 100 do
    // not.
    if (changed <= VELOCITY_MIN_CHANGED || ratio <= VELOCITY_MIN_RATIO) return std::nullopt;
    log(LogLevel::Warn, LOG_TARGET, "Change velocity check triggered",
        {{"files_to_copy", std::to_string(changed)},
         {"total_files", std::to_string(total)},
         {"ratio", fixed(ratio, 2)}});
    return "High change velocity: " + std::to_string(changed) + " of " + std::to_string(total) +
           " files (" + fixed(ratio * 100, 1) + "%) need copying";
}

ScreenWalk walk_for_screen(const std::filesystem::path& source) {
    // A matcher without patterns and a stop token without a source: nothing is excluded by
    // pattern, and the walk cannot be cancelled through the token.
    const ExclusionMatcher nothing;
    ScanOptions options;
    options.skip_reserved_names = false;
    SourceScan scan = collect_source_files(std::stop_token(), source, nothing, options);
    return ScreenWalk{std::move(scan.files)};
}

RansomwareScanResult scan_for_ransomware(const std::filesystem::path& source, std::uint64_t changed,
                                         std::uint64_t total, bool has_previous_manifest,
                                         FileOps& ops) {
    // The temporary walk lives until the end of this full expression, so the list stays valid for
    // the whole call, including the C strings that check_entropy keeps into it.
    return screen_source(source, walk_for_screen(source).files, changed, total,
                         has_previous_manifest, ops);
}

RansomwareScanResult screen_source(const std::filesystem::path& source, const SourceList& files,
                                   std::uint64_t changed, std::uint64_t total,
                                   bool has_previous_manifest, FileOps& ops) {
    RansomwareScanResult out;
    if (auto reason = change_velocity_reason(changed, total, has_previous_manifest))
        out.reasons.push_back(std::move(*reason));
    // One walk serves both file checks: they use the same walk and order.
    check_known_extensions(files, out);
    check_canary_file(source, ops, out);
    check_entropy(files, ops, out);

    // Derived only after the last check has run, so both fields agree with the final reasons: a
    // velocity reason alone gives "medium", and a damaged canary besides gives "high".
    out.flagged = !out.reasons.empty();
    out.risk_level = out.reasons.empty() ? "low" : out.reasons.size() == 1 ? "medium" : "high";
    const std::string source_text = path_to_text(source);
    if (out.flagged) {
        log(LogLevel::Warn, LOG_TARGET,
            "Ransomware scan flagged suspicious activity in " + source_text,
            {{"risk_level", out.risk_level}, {"reasons", log_list(out.reasons)}});
    } else {
        log(LogLevel::Info, LOG_TARGET,
            "Ransomware scan completed \xE2\x80\x94 no suspicious activity in " + source_text);
    }
    return out;
}

// The ordered JSON type keeps the keys in the order they are assigned here. `flagged` is not
// passed on, so whether to send the warning is for the caller to decide.
nlohmann::ordered_json ransomware_warning_payload(std::string_view job_id,
                                                  const RansomwareScanResult& result) {
    nlohmann::ordered_json payload;
    payload["jobId"] = job_id;
    payload["reasons"] = result.reasons;
    payload["riskLevel"] = result.risk_level;
    payload["suspiciousFiles"] = result.suspicious_files;
    return payload;
}

}  // namespace fv::engine
