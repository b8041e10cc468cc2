#include "store/history_cache.hpp"

#include "store/history_reader.hpp"
#include "util/file_ops.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <utility>

namespace fv::store {
namespace {

// A file changed this recently may change again within the file system's
// timestamp granularity without its identity showing it (the same inode
// rewritten in place to the same size): its parse serves the callers that
// waited for it, and the next call reads the file again.
constexpr std::int64_t SETTLED_AFTER_NS = 1'000'000'000;

std::int64_t to_ns(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t ns_since_epoch(std::chrono::system_clock::time_point instant) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
}

bool settled(const std::optional<FileIdentity>& file, std::int64_t read_at_ns) {
    if (!file) return false;
    if (!file->exists) return true;
    return std::max(file->modified_ns, file->changed_ns) + SETTLED_AFTER_NS <= read_at_ns;
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& info) {
    return {true, info.st_dev, info.st_ino, info.st_size, to_ns(info.st_mtim), to_ns(info.st_ctim)};
}

std::optional<FileIdentity> FileIdentity::of_path(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return of(info);
    if (errno == ENOENT) return FileIdentity{};
    return std::nullopt;
}

std::shared_ptr<const HistorySnapshot> HistorySnapshot::make(RecoveryKind kind,
                                                             std::uint32_t version,
                                                             std::vector<RecordPtr> records) {
    auto snapshot = std::make_shared<HistorySnapshot>();
    snapshot->kind = kind;
    snapshot->version = version;
    snapshot->records = std::move(records);
    const auto& all = snapshot->records;
    auto& order = snapshot->newest_first;
    order.resize(all.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return all[a]->started_at > all[b]->started_at;
    });
    for (std::uint32_t position : order)
        snapshot->by_job[all[position]->job_id].push_back(position);
    return snapshot;
}

std::shared_ptr<const HistorySnapshot> HistorySnapshot::make(RecoveryKind kind,
                                                             HistoryFile history) {
    std::vector<RecordPtr> records;
    records.reserve(history.records.size());
    for (auto& record : history.records)
        records.push_back(std::make_shared<const BackupRecord>(std::move(record)));
    return make(kind, history.version, std::move(records));
}

HistoryFile HistorySnapshot::to_file() const {
    HistoryFile file;
    file.version = version;
    file.records.reserve(records.size());
    for (const auto& record : records) file.records.push_back(*record);
    return file;
}

std::shared_ptr<HistoryCache> HistoryCache::for_path(const std::filesystem::path& path) {
    // Process-wide, like the history file itself: every handle of one path
    // shares one parse. Entries live as long as the process.
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::shared_ptr<HistoryCache>> caches;
    std::lock_guard lock(mutex);
    auto& cache = caches[path];
    if (!cache) cache = std::make_shared<HistoryCache>(path);
    return cache;
}

HistoryCache::Snapshot HistoryCache::read() {
    return read(Freshness::SharedParse).snapshot;
}

HistoryCache::Fresh HistoryCache::read_fresh() {
    return read(Freshness::AtCall);
}

HistoryCache::Fresh HistoryCache::read(Freshness freshness) {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_loading) {
            const std::uint64_t in_flight = m_loads_done;
            m_loaded.wait(lock, [&] { return m_loads_done != in_flight; });
            // A reader takes the parse it waited for; a change checks the
            // file again, since that parse may predate the change's lock.
            if (freshness == Freshness::SharedParse && m_current.snapshot)
                return {m_current.snapshot, m_current.file};
            continue;
        }
        if (m_current.snapshot && m_current.reusable) {
            const Loaded kept = m_current;
            lock.unlock();
            const bool same_file = FileIdentity::of_path(m_path) == kept.file;
            const bool same_backup =
                !kept.backup || FileIdentity::of_path(sibling(m_path, ".bak")) == kept.backup;
            lock.lock();
            // Another caller loaded or published meanwhile: judge that one.
            if (m_loading || m_current.snapshot != kept.snapshot) continue;
            if (same_file && same_backup) return {kept.snapshot, kept.file};
        }
        break;
    }

    m_loading = true;
    lock.unlock();
    Loaded loaded;
    try {
        loaded = load();
    } catch (...) {
        lock.lock();
        m_loading = false;
        ++m_loads_done;
        m_loaded.notify_all();
        throw;
    }
    lock.lock();
    m_current = loaded;
    m_loading = false;
    ++m_loads_done;
    m_loaded.notify_all();
    return {loaded.snapshot, loaded.file};
}

void HistoryCache::publish(Snapshot snapshot, std::optional<FileIdentity> file) {
    std::lock_guard lock(m_mutex);
    m_current = Loaded{std::move(snapshot), file, std::nullopt, file.has_value()};
}

void HistoryCache::set_clock(const Clock& clock) {
    std::lock_guard lock(m_mutex);
    m_clock = &clock;
}

std::uint64_t HistoryCache::parse_count() const {
    std::lock_guard lock(m_mutex);
    return m_parses;
}

HistoryCache::Loaded HistoryCache::load() {
    const TextParser<HistoryFile> parser = [this](std::string_view text) {
        {
            std::lock_guard lock(m_mutex);
            ++m_parses;
        }
        return parse_history_text(text);
    };
    std::int64_t started = 0;
    {
        std::lock_guard lock(m_mutex);
        started = ns_since_epoch(m_clock->now_utc());
    }
    FileOps& ops = system_file_ops();

    Loaded loaded;
    auto file = open_regular_file(ops, m_path);
    if (!file && file.error().kind == ErrorKind::NotFound) {
        loaded.snapshot = HistorySnapshot::make(RecoveryKind::Missing, HistoryFile{});
        loaded.file = FileIdentity{};
        loaded.reusable = true;
        return loaded;
    }
    if (file) {
        loaded.file = FileIdentity::of(file->info);
        auto text =
            HistoryText::read(ops, file->fd.get(), static_cast<std::size_t>(file->info.st_size));
        if (text) {
            {
                std::lock_guard lock(m_mutex);
                ++m_parses;
            }
            // The text as this program writes it is read in parallel pieces,
            // its records pointing into it; any other text is left to the
            // general reader, which also checks UTF-8 as it reads each text
            // (nothing but ASCII may stand outside one).
            if (auto shaped = read_shaped_history(*text)) {
                loaded.snapshot = HistorySnapshot::make(RecoveryKind::Loaded, shaped->version,
                                                        std::move(shaped->records));
                loaded.reusable = settled(loaded.file, started);
                return loaded;
            }
            if (auto parsed = parse_history_text((*text)->text())) {
                text->reset();  // the text goes before the records are indexed
                loaded.snapshot = HistorySnapshot::make(RecoveryKind::Loaded, std::move(*parsed));
                loaded.reusable = settled(loaded.file, started);
                return loaded;
            }
        }
    } else {
        loaded.file = FileIdentity::of_path(m_path);
    }

    loaded.backup = FileIdentity::of_path(sibling(m_path, ".bak"));
    RecoveryOutcome<HistoryFile> outcome = recover(m_path, parser);
    loaded.snapshot = HistorySnapshot::make(
        outcome.kind, outcome.value ? std::move(*outcome.value) : HistoryFile{});
    loaded.reusable = settled(loaded.file, started) && settled(loaded.backup, started);
    return loaded;
}

}  // namespace fv::store
