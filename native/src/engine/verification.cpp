#include "engine/verification.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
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

Blake3Hasher::Blake3Hasher() : m_state(std::make_unique<State>()) {
    blake3_hasher_init(&m_state->hasher);
}
Blake3Hasher::~Blake3Hasher() = default;
Blake3Hasher::Blake3Hasher(Blake3Hasher&&) noexcept = default;
Blake3Hasher& Blake3Hasher::operator=(Blake3Hasher&&) noexcept = default;

void Blake3Hasher::update(std::span<const std::byte> data) {
    blake3_hasher_update(&m_state->hasher, data.data(), data.size());
}

std::string Blake3Hasher::finalize_hex() const {
    std::array<std::uint8_t, BLAKE3_OUT_LEN> out{};
    blake3_hasher_finalize(&m_state->hasher, out.data(), out.size());
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(out.size() * 2);
    for (std::uint8_t b : out) {
        hex.push_back(DIGITS[b >> 4]);
        hex.push_back(DIGITS[b & 0x0F]);
    }
    return hex;
}

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view LOG_TARGET = "ferrovane_lib::verification";
constexpr std::size_t HASH_PIECE = 64 * 1024;
// More readers than this gain nothing on one drive and crowd a shared machine.
constexpr unsigned MAX_HASH_THREADS = 4;

// Hashes the file open at `fd`; `path` only names it in messages. A
// triggered `stop` ends it with a Cancelled error.
Result<std::string> hash_open_file(FileOps& ops, int fd, const fs::path& path,
                                   const std::stop_token& stop, std::vector<std::byte>& buffer) {
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Blake3Hasher hasher;
    for (;;) {
        if (stop.stop_requested()) return cancelled_error();
        auto n = read_some(ops, fd, buffer);
        if (!n) {
            return make_error(
                "Failed to read file " + path_to_text(path) + ": " + n.error().message,
                ErrorKind::Io);
        }
        if (*n == 0) break;
        hasher.update(std::span(buffer).first(*n));
    }
    return hasher.finalize_hex();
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
    std::vector<std::byte> buffer(HASH_PIECE);
    return hash_open_file(ops, fd.get(), path, stop, buffer);
}

namespace {

// Opens `relative` below the folder open at `root_fd` without ever leaving
// it: ".." and symbolic links that point outside fail (EXDEV), absolute
// links too.
int open_beneath(int root_fd, const fs::path& relative) {
    struct open_how how {};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    // Kernels before 5.6: the key checks above still keep ".." out.
    return ::openat(root_fd, relative.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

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

// Checks one entry that carries a hash.
EntryCheck check_entry(int root_fd, const fs::path& destination, std::string_view key,
                       const std::string& expected, const std::stop_token& stop,
                       std::vector<std::byte>& buffer) {
    using State = EntryCheck::State;
    // The key cleaned of "." and empty parts; absolute keys, ".." and NUL
    // bytes are refused.
    auto relative = join_inside({}, fs::path(std::string(key)));
    if (!relative) return {State::Missing, {}, relative.error().message};
    const fs::path path = destination / *relative;
    UniqueFd fd(open_beneath(root_fd, *relative));
    if (!fd.valid()) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR || err == EXDEV || err == ELOOP)
            return {State::Missing, {}, errno_text(err)};
        return {State::Mismatched,
                {},
                "Failed to open file " + path_to_text(path) + ": " + errno_text(err)};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return {State::Missing, {}, errno_text(errno)};
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        // A pipe or device planted under a copy's name must not hang or
        // stream forever.
        return {State::Mismatched,
                {},
                "Failed to read file " + path_to_text(path) + ": not a regular file"};
    }
    ::fcntl(fd.get(), F_SETFL, 0);
    auto hash = hash_open_file(system_file_ops(), fd.get(), path, stop, buffer);
    if (!hash) {
        if (hash.error().kind == ErrorKind::Cancelled) return {State::Cancelled, {}, {}};
        return {State::Mismatched, {}, hash.error().message};
    }
    if (*hash == expected) return {State::Ok, {}, {}};
    return {State::Mismatched, std::move(*hash), {}};
}

// Whether the drive holding `path` spins: one reader at a time is then
// fastest, since parallel readers make the head seek between files.
bool on_rotational_drive(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    const std::string device = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                               std::to_string(minor(st.st_dev));
    for (const char* queue : {"/queue/rotational", "/../queue/rotational"}) {
        std::ifstream flag(device + queue);
        int value = 0;
        if (flag >> value) return value == 1;
    }
    return false;
}

unsigned hash_threads_for(const fs::path& destination) {
    if (on_rotational_drive(destination)) return 1;
    return std::clamp(std::thread::hardware_concurrency(), 1u, MAX_HASH_THREADS);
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
    {
        FileOps& ops = system_file_ops();
        auto file = open_regular_file(ops, path);
        if (file && static_cast<std::uint64_t>(file->info.st_size) <= MAX_MANIFEST_BYTES) {
            if (auto manifest = read_manifest(ops, file->fd.get(), MAX_MANIFEST_BYTES))
                return std::move(*manifest);
        }
    }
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

// Hands entries to hashing threads, at most one queued per thread so that
// the progress events follow the work.
class HashWorkers {
public:
    using Job = std::function<void(std::size_t index, std::vector<std::byte>& buffer)>;

    HashWorkers(unsigned count, Job job) : m_job(std::move(job)), m_capacity(count) {
        for (unsigned i = 0; i < count; ++i) m_threads.emplace_back([this] { run(); });
    }
    ~HashWorkers() { close(); }

    // Queues entry `index`, waiting while the queue is full; false once
    // `stop` is triggered.
    bool submit(std::size_t index, const std::stop_token& stop) {
        std::unique_lock lock(m_mutex);
        if (!m_space.wait(lock, stop, [&] { return m_queue.size() < m_capacity; })) return false;
        m_queue.push_back(index);
        m_ready.notify_one();
        return true;
    }

    // Lets the threads finish what is queued, then joins them.
    void close() {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_ready.notify_all();
        m_threads.clear();
    }

private:
    void run() {
        std::vector<std::byte> buffer(HASH_PIECE);
        for (;;) {
            std::size_t index = 0;
            {
                std::unique_lock lock(m_mutex);
                m_ready.wait(lock, [&] { return m_closed || !m_queue.empty(); });
                if (m_queue.empty()) return;
                index = m_queue.front();
                m_queue.pop_front();
            }
            m_space.notify_one();
            m_job(index, buffer);
        }
    }

    Job m_job;
    std::size_t m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable_any m_space;
    std::deque<std::size_t> m_queue;
    bool m_closed = false;
    std::vector<std::jthread> m_threads;  // last: joined before the rest goes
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
    auto check = [&](std::size_t i, std::vector<std::byte>& buffer) {
        if (root_fd < 0) {
            checks[i] = {State::Missing, {}, "the destination cannot be opened"};
            return;
        }
        checks[i] =
            check_entry(root_fd, destination, entries[i].key(), *entries[i].blake3(), stop, buffer);
    };

    if (threads == 0) threads = hash_threads_for(destination);
    {
        std::optional<HashWorkers> workers;
        std::vector<std::byte> buffer;
        if (threads > 1) {
            workers.emplace(threads, check);
        } else {
            buffer.resize(HASH_PIECE);
        }
        const std::size_t total = entries.size();
        for (std::size_t i = 0; i < total; ++i) {
            if (stop.stop_requested()) return cancelled(job);
            if (i == 0 || (i + 1) % 100 == 0 || i + 1 == total) {
                events.emit("verification-progress",
                            ordered_json{{"jobId", job},
                                         {"current", i + 1},
                                         {"total", total},
                                         {"percentage", floored_percentage(i + 1, total)},
                                         {"fileName", entries[i].key()}});
            }
            if (!entries[i].has_blake3()) {
                checks[i].state = State::Skipped;
            } else if (workers) {
                if (!workers->submit(i, stop)) return cancelled(job);
            } else {
                check(i, buffer);
            }
        }
        // Leaving the scope lets the threads finish the queued entries.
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
