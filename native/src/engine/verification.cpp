#include "engine/verification.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/manifest.hpp"
#include "engine/percentage.hpp"
#include "util/file_ops.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/sys_error.hpp"
#include "util/utf8.hpp"

extern "C" {
#include <blake3.h>
}

namespace fv::engine {

struct Blake3Hasher::State {
    blake3_hasher hasher;
};

// blake3_hasher_init sets every field the hasher reads before writing it, so
// the ~2 KB state is not zeroed first.
Blake3Hasher::Blake3Hasher() : m_state(std::make_unique_for_overwrite<State>()) {
    // BLAKE3 looks up the processor's features at its first hash and keeps
    // them in a plain global, so two threads hashing their first bytes at
    // once (copy threads, a trailing hasher, verification threads) would
    // race on it. The first hasher of the process hashes once, alone.
    static std::once_flag features_known;
    std::call_once(features_known, [this] {
        blake3_hasher_init(&m_state->hasher);
        std::uint8_t out[BLAKE3_OUT_LEN];
        blake3_hasher_finalize(&m_state->hasher, out, sizeof out);
    });
    blake3_hasher_init(&m_state->hasher);
}
Blake3Hasher::~Blake3Hasher() = default;
Blake3Hasher::Blake3Hasher(Blake3Hasher&&) noexcept = default;
Blake3Hasher& Blake3Hasher::operator=(Blake3Hasher&&) noexcept = default;

void Blake3Hasher::update(std::span<const std::byte> data) {
    blake3_hasher_update(&m_state->hasher, data.data(), data.size());
}

void Blake3Hasher::reset() {
    blake3_hasher_reset(&m_state->hasher);
}

void Blake3Hasher::finalize_hex(std::span<char, 64> out) const {
    static_assert(BLAKE3_OUT_LEN * 2 == 64);
    std::array<std::uint8_t, BLAKE3_OUT_LEN> digest;
    blake3_hasher_finalize(&m_state->hasher, digest.data(), digest.size());
    static constexpr char DIGITS[] = "0123456789abcdef";
    for (std::size_t i = 0; i < digest.size(); ++i) {
        out[2 * i] = DIGITS[digest[i] >> 4];
        out[2 * i + 1] = DIGITS[digest[i] & 0x0F];
    }
}

std::string Blake3Hasher::finalize_hex() const {
    std::string hex(64, '\0');
    finalize_hex(std::span<char, 64>(hex.data(), 64));
    return hex;
}

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view LOG_TARGET = "ferrovane_lib::verification";
constexpr std::size_t HASH_PIECE = 64 * 1024;
// One hashing thread per core, up to this many: past it a verification would
// hold many files open and crowd the machine for little more speed.
constexpr unsigned MAX_HASH_THREADS = 16;
// The page-cache probe looks at this many of the first files to hash (of at
// most PROBE_KEYS keys, should many be missing or empty), at up to
// PROBE_PAGES evenly spread pages of each.
constexpr std::size_t PROBE_FILES = 16;
constexpr std::size_t PROBE_KEYS = 64;
constexpr std::uint64_t PROBE_PAGES = 8;

// What one thread needs to hash files: kept from file to file, so a file
// costs no allocation.
struct HashScratch {
    Blake3Hasher hasher;
    std::vector<std::byte> buffer = std::vector<std::byte>(HASH_PIECE);
    std::string key;  // the entry's key, as the text an open needs
};

// Feeds the file open at `fd` to `hasher` (started afresh) until a read
// returns nothing. Errors: the failed read's, or Cancelled once `stop` is
// triggered.
Result<void> feed_file(FileOps& ops, int fd, const std::stop_token& stop, HashScratch& scratch) {
    scratch.hasher.reset();
    for (;;) {
        if (stop.stop_requested()) return cancelled_error();
        const std::size_t n = TRY(read_some(ops, fd, scratch.buffer));
        if (n == 0) return ok();
        scratch.hasher.update(std::span(scratch.buffer).first(n));
    }
}

}  // namespace

Result<std::string> compute_blake3(std::stop_token stop, const std::filesystem::path& path) {
    FileOps& ops = system_file_ops();
    UniqueFd fd(ops.open(path.c_str(), O_RDONLY, 0));
    if (!fd.valid()) {
        int err = errno;
        return make_error("Failed to open file " + path_to_text(path) + ": " + errno_text(err),
                          ErrorKind::Io);
    }
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    HashScratch scratch;
    if (auto fed = feed_file(ops, fd.get(), stop, scratch); !fed) {
        if (fed.error().kind == ErrorKind::Cancelled) return fed.error();
        return make_error("Failed to read file " + path_to_text(path) + ": " + fed.error().message,
                          ErrorKind::Io);
    }
    return scratch.hasher.finalize_hex();
}

unsigned choose_hash_threads(DriveKind drive, CacheProbe cache, unsigned cores,
                             std::size_t hashed_files) {
    if (drive == DriveKind::Rotational && cache != CacheProbe::Cached) return 1;
    const std::size_t threads =
        std::min<std::size_t>({std::max(cores, 1u), MAX_HASH_THREADS, hashed_files});
    return static_cast<unsigned>(std::max<std::size_t>(threads, 1));
}

namespace {

// Opens `relative` below the folder open at `root_fd` without ever leaving
// it: ".." and symbolic links that point outside fail (EXDEV), absolute
// links too. Opened non-blocking so that a FIFO planted under a copy's name
// cannot hang the open; the flag changes nothing for reading a regular file
// or a folder.
int open_beneath(int root_fd, const char* relative) {
    struct open_how how {};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root_fd, relative, &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    // Kernels before 5.6: the key checks below still keep ".." out.
    return ::openat(root_fd, relative, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

// A manifest key as a path below the destination: the key itself when it is
// already clean (relative, no empty, "." or ".." part, no NUL byte), which
// nearly every key is; otherwise the key cleaned of "." and empty parts.
// Absolute keys, ".." and NUL bytes are refused.
class EntryPath {
public:
    explicit EntryPath(const std::string& key) : m_key(key) {
        if (is_clean(key)) return;
        auto joined = join_inside({}, fs::path(key));
        if (joined) {
            m_cleaned = std::move(*joined);
        } else {
            m_refused = true;
        }
    }

    bool refused() const { return m_refused; }
    const char* relative() const { return m_cleaned.empty() ? m_key.c_str() : m_cleaned.c_str(); }
    // For messages only: the destination joined with the key.
    fs::path full(const fs::path& destination) const { return destination / relative(); }

private:
    static bool is_clean(std::string_view key) {
        if (key.empty() || key.front() == '/' || key.find('\0') != std::string_view::npos)
            return false;
        for (;;) {
            const std::size_t slash = key.find('/');
            const std::string_view part = key.substr(0, slash);
            if (part.empty() || part == "." || part == "..") return false;
            if (slash == std::string_view::npos) return true;
            key.remove_prefix(slash + 1);
        }
    }

    const std::string& m_key;
    fs::path m_cleaned;
    bool m_refused = false;
};

// What the check of one entry found. A verification keeps one per entry
// until the end, so the texts of the few that have any are held apart.
class EntryCheck {
public:
    enum class State : std::uint8_t { Unchecked, Ok, Mismatched, Missing, Skipped, Cancelled };

    EntryCheck() = default;
    EntryCheck(State found, std::string actual = {}, std::string error = {}) : state(found) {
        if (!actual.empty() || !error.empty())
            m_texts = std::make_unique<Texts>(Texts{std::move(actual), std::move(error)});
    }

    // The hash found, for a mismatch.
    std::string_view actual() const { return m_texts ? m_texts->actual : std::string_view(); }
    // Why the file could not be hashed.
    std::string_view error() const { return m_texts ? m_texts->error : std::string_view(); }

    State state = State::Unchecked;

private:
    struct Texts {
        std::string actual;
        std::string error;
    };
    std::unique_ptr<Texts> m_texts;
};

// Checks one entry that carries a hash; `key` is its key.
EntryCheck check_entry(int root_fd, const fs::path& destination, const std::string& key,
                       const Manifest::Ref& entry, const std::stop_token& stop,
                       HashScratch& scratch) {
    using State = EntryCheck::State;
    const EntryPath path(key);
    if (path.refused()) return {State::Missing, {}, {}};
    UniqueFd fd(open_beneath(root_fd, path.relative()));
    if (!fd.valid()) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR || err == EXDEV || err == ELOOP)
            return {State::Missing, {}, {}};
        return {
            State::Mismatched,
            {},
            "Failed to open file " + path_to_text(path.full(destination)) + ": " + errno_text(err)};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return {State::Missing, {}, {}};
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        // A pipe or device planted under a copy's name must not hang or
        // stream forever.
        return {
            State::Mismatched,
            {},
            "Failed to read file " + path_to_text(path.full(destination)) + ": not a regular file"};
    }
    // Read-ahead advice pays only for a file of more than one piece.
    if (st.st_size > static_cast<off_t>(HASH_PIECE))
        (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    if (auto fed = feed_file(system_file_ops(), fd.get(), stop, scratch); !fed) {
        if (fed.error().kind == ErrorKind::Cancelled) return {State::Cancelled, {}, {}};
        return {State::Mismatched,
                {},
                "Failed to read file " + path_to_text(path.full(destination)) + ": " +
                    fed.error().message};
    }
    std::array<char, 64> actual;
    scratch.hasher.finalize_hex(actual);
    if (entry.blake3_is(std::string_view(actual.data(), actual.size()))) return {State::Ok, {}, {}};
    return {State::Mismatched, std::string(actual.data(), actual.size()), {}};
}

DriveKind drive_kind(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return DriveKind::Solid;
    const std::string device = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                               std::to_string(minor(st.st_dev));
    for (const char* queue : {"/queue/rotational", "/../queue/rotational"}) {
        std::ifstream flag(device + queue);
        int value = 0;
        if (flag >> value) return value == 1 ? DriveKind::Rotational : DriveKind::Solid;
    }
    return DriveKind::Solid;
}

// The processors this process may run on.
unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
    return std::max(std::thread::hardware_concurrency(), 1u);
}

// Looks at up to PROBE_FILES of the first files to be hashed, reading one
// byte of up to PROBE_PAGES evenly spread pages of each without waiting for
// the drive (RWF_NOWAIT): a page that is not in memory answers EAGAIN. The
// kernel starts reading such a page ahead; the probe stops at the first one,
// so it costs a spinning disk at most one read that the verification would
// make soon anyway. A file system that cannot answer without waiting gives
// Unknown.
CacheProbe probe_page_cache(int root_fd, const std::vector<std::string>& keys) {
    std::size_t probed = 0;
    for (std::size_t k = 0; k < keys.size() && k < PROBE_KEYS && probed < PROBE_FILES; ++k) {
        const EntryPath path(keys[k]);
        if (path.refused()) continue;
        UniqueFd fd(open_beneath(root_fd, path.relative()));
        struct stat st {};
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
            continue;
        ++probed;
        const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        const std::uint64_t pages = (size + page - 1) / page;
        const std::uint64_t samples = std::min(pages, PROBE_PAGES);
        for (std::uint64_t s = 0; s < samples; ++s) {
            const std::uint64_t at = samples == 1 ? 0 : s * (pages - 1) / (samples - 1) * page;
            char byte = 0;
            struct iovec one {
                &byte, 1
            };
            const ssize_t n = ::preadv2(fd.get(), &one, 1, static_cast<off_t>(at), RWF_NOWAIT);
            if (n >= 0) continue;
            if (errno == EAGAIN) return CacheProbe::NotCached;
            return CacheProbe::Unknown;
        }
    }
    return probed == 0 ? CacheProbe::Unknown : CacheProbe::Cached;
}

// Reads the manifest text, refusing what no backup run writes: a file over
// the manifest size limit, anything but a regular file, text that is not
// UTF-8.
Result<std::string> read_manifest_text(const fs::path& path) {
    auto fail = [](const std::string& cause) {
        return make_error("Failed to read manifest: " + cause, ErrorKind::Io);
    };
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return fail(errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
    if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > MAX_MANIFEST_BYTES)
        return fail("the file is larger than 1 GiB");
    ::fcntl(fd.get(), F_SETFL, 0);
    std::string text;
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    for (;;) {
        if (got == text.size()) {
            // The file may have grown since fstat.
            if (text.size() >= MAX_MANIFEST_BYTES) return fail("the file is larger than 1 GiB");
            text.resize(std::min<std::size_t>(text.size() + HASH_PIECE, MAX_MANIFEST_BYTES + 1));
        }
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return text;
}

// The manifest at `path`, streamed from the file so its text is never held
// whole beside the entries. A file the stream refuses is read again whole,
// so that the error says why in the same words as ever: the read's own
// failures first, then the strict reader's message with its position.
Result<VerificationManifest> read_verification_manifest(const fs::path& path) {
    if (auto manifest = read_manifest_file(path)) return std::move(*manifest);
    const std::string text = TRY(read_manifest_text(path));
    if (auto refused = read_manifest_strictly(text, "struct VerificationManifestEntry", nullptr);
        !refused) {
        return make_error("Failed to parse manifest: " + refused.error().message,
                          ErrorKind::InvalidInput);
    }
    // The file was replaced between the two reads, and reads now.
    auto parsed = parse_verification_manifest(text);
    if (!parsed) {
        return make_error("Failed to parse manifest: " + parsed.error().message,
                          ErrorKind::InvalidInput);
    }
    return parsed;
}

bool is_reported(std::size_t index, std::size_t total) {
    return index == 0 || (index + 1) % 100 == 0 || index + 1 == total;
}

// Checks entries 0..total-1 on several threads, which take them in order
// from one counter, each with its own scratch. The caller's thread waits in
// `wait_taken` for the threads to reach each reported entry, so it can send
// the progress events itself, in order, as the work gets there. Threads stop
// taking entries once `stop` is triggered or the object goes.
class HashWorkers {
public:
    using Check = std::function<void(std::size_t index, HashScratch& scratch)>;

    HashWorkers(unsigned count, std::size_t total, std::stop_token stop, Check check)
        : m_check(std::move(check)), m_total(total), m_count(count), m_stop(std::move(stop)) {
        m_threads.reserve(count);
        for (unsigned i = 0; i < count; ++i)
            m_threads.emplace_back([this](std::stop_token own) { run(own); });
    }
    ~HashWorkers() { m_threads.clear(); }  // jthreads: asked to stop, then joined

    // Waits until a thread has taken entry `index` (or every thread has
    // ended); false once `stop` is triggered.
    bool wait_taken(std::size_t index) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait(lock, m_stop, [&] { return m_taken > index || m_ended == m_count; });
    }

    // Lets the threads check every entry, then joins them.
    void finish() {
        for (auto& thread : m_threads) thread.join();
    }

private:
    void run(const std::stop_token& own) {
        HashScratch scratch;
        while (!own.stop_requested() && !m_stop.stop_requested()) {
            const std::size_t index = m_next.fetch_add(1, std::memory_order_relaxed);
            if (index >= m_total) break;
            if (is_reported(index, m_total)) {
                std::lock_guard lock(m_mutex);
                m_taken = std::max(m_taken, index + 1);
                m_changed.notify_all();
            }
            m_check(index, scratch);
        }
        std::lock_guard lock(m_mutex);
        ++m_ended;
        m_changed.notify_all();
    }

    Check m_check;
    const std::size_t m_total;
    const unsigned m_count;
    std::stop_token m_stop;
    std::atomic<std::size_t> m_next{0};
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::size_t m_taken = 0;  // entries below this have been taken
    unsigned m_ended = 0;
    std::vector<std::jthread> m_threads;  // last: stopped and joined before the rest goes
};

Error cancelled(std::string_view job_id) {
    log(LogLevel::Info, LOG_TARGET, "Verification cancelled", {{"job_id", std::string(job_id)}});
    return make_error("Verification cancelled", ErrorKind::Cancelled);
}

std::uint64_t whole_seconds_since(const Clock& clock, std::chrono::steady_clock::time_point start) {
    const auto elapsed = clock.now_monotonic() - start;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
}

}  // namespace

Result<VerificationManifest> parse_verification_manifest(std::string_view text) {
    return parse_manifest(text, "struct VerificationManifestEntry");
}

ordered_json to_json(const VerificationResult& result) {
    return {{"total", result.total},
            {"verifiedOk", result.verified_ok},
            {"mismatched", result.mismatched},
            {"missing", result.missing},
            {"skipped", result.skipped},
            {"mismatchedFiles", result.mismatched_files},
            {"missingFiles", result.missing_files},
            {"durationSecs", result.duration_secs}};
}

Result<VerificationResult> verify_backup(std::stop_token stop, EventSink& events,
                                         const Clock& clock, std::string_view job_id,
                                         const fs::path& destination, unsigned threads) {
    using State = EntryCheck::State;
    const auto start = clock.now_monotonic();
    const std::string job = std::string(job_id);
    log(LogLevel::Info, LOG_TARGET, "Starting backup verification",
        {{"job_id", job}, {"dest", path_to_text(destination)}});

    const fs::path manifest_path = destination / MANIFEST_FILE_NAME;
    struct stat st {};
    if (::stat(manifest_path.c_str(), &st) != 0) {
        return make_error("Manifest file not found at " + path_to_text(manifest_path),
                          ErrorKind::NotFound);
    }
    const VerificationManifest manifest = TRY(read_verification_manifest(manifest_path));

    VerificationResult result;
    result.total = manifest.size();
    if (manifest.empty()) {
        log(LogLevel::Warn, LOG_TARGET, "Manifest is empty, nothing to verify", {{"job_id", job}});
        result.duration_secs = whole_seconds_since(clock, start);
        return result;
    }

    std::vector<Manifest::Ref> entries;
    entries.reserve(manifest.size());
    for (const Manifest::Ref entry : manifest) entries.push_back(entry);
    std::vector<EntryCheck> checks(entries.size());

    UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int root_fd = root.valid() ? root.get() : -1;
    auto check = [&](std::size_t i, HashScratch& scratch) {
        if (!entries[i].has_blake3()) {
            checks[i].state = State::Skipped;
        } else if (root_fd < 0) {
            checks[i] = {State::Missing, {}, "the destination cannot be opened"};
        } else {
            scratch.key.assign(entries[i].key());
            checks[i] = check_entry(root_fd, destination, scratch.key, entries[i], stop, scratch);
        }
    };

    if (threads == 0) {
        std::size_t hashed = 0;
        std::vector<std::string> first_hashed;  // the keys the cache probe may look at
        for (const Manifest::Ref& entry : entries) {
            if (!entry.has_blake3()) continue;
            if (hashed++ < PROBE_KEYS) first_hashed.emplace_back(entry.key());
        }
        if (root_fd < 0 || hashed == 0) {
            threads = 1;
        } else {
            const DriveKind drive = drive_kind(destination);
            const CacheProbe cache = drive == DriveKind::Rotational
                                         ? probe_page_cache(root_fd, first_hashed)
                                         : CacheProbe::Unknown;
            threads = choose_hash_threads(drive, cache, usable_cores(), hashed);
        }
    }

    const std::size_t total = entries.size();
    auto report = [&](std::size_t i) {
        events.emit("verification-progress",
                    ordered_json{{"jobId", job},
                                 {"current", i + 1},
                                 {"total", total},
                                 {"percentage", floored_percentage(i + 1, total)},
                                 {"fileName", entries[i].key()}});
    };
    if (threads > 1) {
        HashWorkers workers(threads, total, stop, check);
        for (std::size_t i = 0; i < total; ++i) {
            if (!is_reported(i, total)) continue;
            if (!workers.wait_taken(i) || stop.stop_requested()) return cancelled(job);
            report(i);
        }
        workers.finish();
    } else {
        HashScratch scratch;
        for (std::size_t i = 0; i < total; ++i) {
            if (stop.stop_requested()) return cancelled(job);
            if (is_reported(i, total)) report(i);
            check(i, scratch);
        }
    }

    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string key(entries[i].key());
        EntryCheck& c = checks[i];
        switch (c.state) {
            case State::Skipped:
                log(LogLevel::Debug, LOG_TARGET,
                    "No blake3 hash in manifest, skipping verification", {{"file", key}});
                ++result.skipped;
                break;
            case State::Missing:
                log(LogLevel::Warn, LOG_TARGET, "Destination file missing", {{"file", key}});
                ++result.missing;
                result.missing_files.push_back(key);
                break;
            case State::Ok:
                ++result.verified_ok;
                break;
            case State::Mismatched:
                if (c.error().empty()) {
                    log(LogLevel::Warn, LOG_TARGET, "Checksum mismatch",
                        {{"file", key},
                         {"expected", *entries[i].blake3()},
                         {"actual", std::string(c.actual())}});
                } else {
                    log(LogLevel::Error, LOG_TARGET, "Failed to compute hash",
                        {{"file", key}, {"error", std::string(c.error())}});
                }
                ++result.mismatched;
                result.mismatched_files.push_back(key);
                break;
            case State::Cancelled:
            case State::Unchecked:
                return cancelled(job);
        }
    }
    result.duration_secs = whole_seconds_since(clock, start);
    log(LogLevel::Info, LOG_TARGET, "Backup verification complete",
        {{"job_id", job},
         {"total", std::to_string(result.total)},
         {"verified_ok", std::to_string(result.verified_ok)},
         {"mismatched", std::to_string(result.mismatched)},
         {"missing", std::to_string(result.missing)},
         {"skipped", std::to_string(result.skipped)},
         {"duration_secs", std::to_string(result.duration_secs)}});
    return result;
}

}  // namespace fv::engine
