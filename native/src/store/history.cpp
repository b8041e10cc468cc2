/*
 * Reads, writes and edits the run history. Parsing, both JSON layouts, the size estimate and the
 * stored form of a record all walk one field table and pick an overload by the member's type.
 * Listings and the health summary work on a shared parsed snapshot, while adding and deleting go
 * through one routine that locks, reads afresh, edits a list of shared records and writes. A write
 * streams the text in pieces, replaces the file and then publishes the snapshot for later readers;
 * a failed write publishes nothing.
 */
#include "store/history.hpp"

#include "util/json.hpp"

#include "store/history_cache.hpp"
#include "store/history_fields.hpp"
#include "store/history_reader.hpp"
#include "store/persist.hpp"
#include "util/file_ops.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/sys_error.hpp"
#include "util/utf8.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace fv::store {
namespace {

constexpr std::string_view TARGET = "ferrovane_lib::history";

using namespace history_fields;

// ---- reading ------------------------------------------------------------------

Result<void> read_value(json::Reader& r, TextList::Builder&, std::string& out) {
    out = TRY(r.read_string());
    return ok();
}

Result<void> read_value(json::Reader& r, TextList::Builder&, std::optional<std::string>& out) {
    out = TRY(r.read_optional_string());
    return ok();
}

Result<void> read_value(json::Reader& r, TextList::Builder&, std::uint64_t& out) {
    out = TRY(r.read_u64());
    return ok();
}

Result<void> read_value(json::Reader& r, TextList::Builder&, std::optional<std::uint64_t>& out) {
    // A null still has to be consumed after the look ahead, or the reader would stay in front of
    // it and fail on the next member.
    if (r.next_is_null()) {
        TRY(r.read_null());
        out.reset();
    } else {
        out = TRY(r.read_u64());
    }
    return ok();
}

// A list of texts gathered in `lists` and kept as one block.
Result<void> read_value(json::Reader& r, TextList::Builder& lists, TextList& out) {
    TRY(r.read_array("a sequence", [&]() -> Result<void> {
        TRY(r.append_string(lists.text_bytes()));
        lists.end_text();
        return ok();
    }));
    // Checked before the block is built: 4,294,967,295 bytes still pass, one more is an error.
    if (lists.text_bytes().size() > std::numeric_limits<std::uint32_t>::max())
        return r.error_here("a list of texts over 4 GiB");
    out = lists.build();
    return ok();
}

using FieldReader = Result<void> (*)(json::Reader&, TextList::Builder&, BackupRecord&);

// One function is made per field index, and the member's type selects the read_value overload at
// compile time. A field of a new type therefore needs its own overload of read_value,
// append_value, store_value, value_size and tree_value.
template <std::size_t I>
Result<void> read_field(json::Reader& r, TextList::Builder& lists, BackupRecord& record) {
    return read_value(r, lists, record.*std::get<I>(RECORD_FIELDS).member);
}

// Expands to one function pointer per index in table order, so entry i always belongs to field i.
template <std::size_t... I>
constexpr std::array<FieldReader, FIELD_COUNT> make_field_readers(std::index_sequence<I...>) {
    return {&read_field<I>...};
}

// The reader of field i, by the field's index.
constexpr auto FIELD_READERS = make_field_readers(std::make_index_sequence<FIELD_COUNT>{});

// Decoded member by member from the pull reader: history.json can hold
// 10,000 records of 200 paths each, so no tree is built on the way.
Result<BackupRecord> read_backup_record(json::Reader& r, TextList::Builder& lists) {
    BackupRecord record;
    // One bit per field, so the table can't grow past 32 fields without a wider type. Field 3, for
    // example, sets 1 << 3 = 8.
    std::uint32_t seen = 0;
    TRY(r.read_object("struct BackupRecord", [&](std::string_view key) -> Result<void> {
        int index = field_index(key);
        // Members that aren't in the table are skipped and not kept, so they disappear from the
        // file at the next write.
        if (index < 0) return r.skip_value();
        std::uint32_t bit = 1u << static_cast<unsigned>(index);
        if (seen & bit) {
            // If the text is already broken where the value should start, that error is returned
            // instead of the duplicate one.
            TRY(r.peek());
            return r.error_at_value("duplicate field `" + std::string(key) + "`");
        }
        seen |= bit;
        return FIELD_READERS[static_cast<std::size_t>(index)](r, lists, record);
    }));
    // Runs after the whole object is read because members may come in any order. The first missing
    // required field in table order is named; an absent optional one keeps the default from
    // BackupRecord.
    for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
        if (FIELD_REQUIRED[i] && !(seen & (1u << i)))
            return r.error_here("missing field `" + std::string(FIELD_KEYS[i]) + "`");
    }
    return record;
}

Result<HistoryFile> read_history_file(json::Reader& r) {
    HistoryFile history;
    // One builder serves every list of every record, so each list has to be built before the next
    // one starts gathering.
    TextList::Builder lists;
    TRY(json::read_struct(r, "struct HistoryFile",
                          {
                              {"version", true,
                               [&](json::Reader& reader) -> Result<void> {
                                   history.version = TRY(reader.read_u32());
                                   return ok();
                               }},
                              {"records", true,
                               [&](json::Reader& reader) -> Result<void> {
                                   history.records.clear();
                                   return reader.read_array("a sequence", [&]() -> Result<void> {
                                       history.records.push_back(
                                           TRY(read_backup_record(reader, lists)));
                                       return ok();
                                   });
                               }},
                          }));
    return history;
}

// ---- writers --------------------------------------------------------------

// Where the pretty file and the compact answer differ: white space only.
struct Layout {
    std::string_view record_open;
    std::string_view member_indent;
    std::string_view key_separator;
    std::string_view member_separator;
    std::string_view record_close;  // after the last member
    std::string_view item_indent;
    std::string_view item_separator;
    std::string_view list_open;   // of a list that is not empty
    std::string_view list_close;  // after its last item
};

// history.json: records at the second level of two-space indentation.
constexpr Layout PRETTY = {"{\n",      "      ", ": ",  ",\n",      "\n    }",
                           "        ", ",\n",    "[\n", "\n      ]"};
// A list of a and b comes out as ["a","b"] here. Empty lists never use list_open and list_close,
// in either layout.
constexpr Layout COMPACT = {"{", "", ":", ",", "}", "", ",", "[", "]"};

void append_number(std::string& out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so to_chars can't run out of room and its error code
    // needs no check. It writes no terminator, hence the append by range.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void append_value(std::string& out, const std::string& value, const Layout&) {
    json::append_quoted(out, value);
}

void append_value(std::string& out, const std::optional<std::string>& value, const Layout&) {
    if (value)
        json::append_quoted(out, *value);
    else
        out += "null";
}

void append_value(std::string& out, std::uint64_t value, const Layout&) {
    append_number(out, value);
}

void append_value(std::string& out, const std::optional<std::uint64_t>& value, const Layout&) {
    if (value)
        append_number(out, *value);
    else
        out += "null";
}

void append_value(std::string& out, const TextList& items, const Layout& layout) {
    if (items.empty()) {
        out += "[]";
        return;
    }
    out += layout.list_open;
    // Asked once per list: texts that need no escapes are copied between plain quotes, which
    // spares a scan of every path. All other lists go through append_quoted text by text.
    const bool as_is = items.json_form() == TextList::JsonForm::AsIs;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += layout.item_separator;
        out += layout.item_indent;
        if (as_is) {
            out += '"';
            out += items[i];
            out += '"';
        } else {
            json::append_quoted(out, items[i]);
        }
    }
    out += layout.list_close;
}

void append_record(std::string& out, const BackupRecord& record, const Layout& layout) {
    out += layout.record_open;
    bool first = true;
    // Members are written in field table order, with the separator placed before every member but
    // the first, so none trails the last one.
    for_each_field([&](const auto& field) {
        if (!first) out += layout.member_separator;
        first = false;
        out += layout.member_indent;
        out += '"';
        out += field.key;
        out += '"';
        out += layout.key_separator;
        append_value(out, record.*field.member, layout);
    });
    out += layout.record_close;
}

// The two overloads let write_pretty take plain records from a HistoryFile as well as the shared
// pointers a snapshot holds.
const BackupRecord& as_record(const BackupRecord& record) {
    return record;
}
const BackupRecord& as_record(const std::shared_ptr<const BackupRecord>& record) {
    return *record;
}

// history.json's text into `out`; `flush` may take what has gathered (and
// clear it) whenever it passes `piece` bytes, so a large file is written in
// pieces.
template <typename Records, typename Flush>
Result<void> write_pretty(std::uint32_t version, const Records& records, std::string& out,
                          std::size_t piece, Flush&& flush) {
    out += "{\n  \"version\": ";
    append_number(out, version);
    out += ",\n  \"records\": ";
    if (records.empty()) {
        out += "[]\n}";
        return flush(out);
    }
    out += "[\n";
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i) out += ",\n";
        out += "    ";
        append_record(out, as_record(records[i]), PRETTY);
        // The size is checked only between records, so a piece can exceed the limit by up to one
        // record. A flush that leaves the text in place would be called again after every further
        // record.
        if (out.size() >= piece) TRY(flush(out));
    }
    out += "\n  ]\n}";
    // The closing text is always flushed, however short, so whatever remains below the piece size
    // still reaches the caller.
    return flush(out);
}

// What the file will hold of a record made in this process: its texts as
// the writer stores them, so the kept parse matches a parse of the file.
void store_value(std::string& text) {
    text = json::written_text(text);
}

void store_value(std::optional<std::string>& text) {
    if (text) *text = json::written_text(*text);
}

void store_value(TextList& list) {
    // A list is rebuilt only if one of its texts isn't valid UTF-8; otherwise it is left untouched
    // and nothing is copied.
    if (std::all_of(list.begin(), list.end(), [](std::string_view t) { return is_valid_utf8(t); }))
        return;
    TextList::Builder builder;
    for (std::string_view t : list) builder.add(json::written_text(t));
    list = builder.build();
}

// Numbers are stored as they are; these empty overloads exist so that the walk over all fields in
// as_stored compiles.
void store_value(std::uint64_t) {}
void store_value(const std::optional<std::uint64_t>&) {}

BackupRecord as_stored(BackupRecord record) {
    for_each_field([&](const auto& field) { store_value(record.*field.member); });
    return record;
}

// Removes the oldest records (by position) beyond 500 per job, then beyond
// 10,000 in all; `job_of(i)` is the job id of record i.
template <typename Record, typename JobOf>
void trim(std::vector<Record>& records, JobOf&& job_of) {
    // The keys are views into the records' own job ids, so counting must be finished before any
    // record is moved or erased.
    std::unordered_map<std::string_view, std::size_t> per_job;
    std::vector<bool> drop(records.size(), false);
    bool any = false;
    // Walks from the newest record to the oldest, so the newest ones use up a job's allowance.
    // With 502 records of one job, the two oldest reach counts 501 and 502 and are marked.
    for (std::size_t i = records.size(); i-- > 0;) {
        if (++per_job[job_of(records[i])] > MAX_RECORDS_PER_JOB) {
            drop[i] = true;
            any = true;
        }
    }
    if (any) {
        std::size_t index = 0;
        // The index is captured by reference, so it keeps counting even if the algorithm copies
        // the predicate, and stays in step with the positions marked above.
        std::erase_if(records, [&](const Record&) { return drop[index++]; });
    }
    if (records.size() > MAX_HISTORY_RECORDS) {
        // Applied after the cap per job, so records already dropped don't count. With 10,003 left,
        // the excess is 3 and the first three go.
        auto excess = static_cast<std::ptrdiff_t>(records.size() - MAX_HISTORY_RECORDS);
        records.erase(records.begin(), records.begin() + excess);
    }
}

// What a record's compact form holds besides its values: every key with
// its quotes and colon, the commas between members, the braces and the comma
// after the record.
constexpr std::size_t RECORD_SIZE_BESIDE_VALUES = [] {
    // The 3 stands for two braces and the comma after the record, and FIELD_COUNT - 1 for the
    // commas between members. With 17 fields that makes 19, before each key adds its length plus
    // two quotes and a colon.
    std::size_t size = 3 + FIELD_COUNT - 1;
    for (std::string_view key : FIELD_KEYS) size += key.size() + 3;
    return size;
}();

// A value's compact size when none of its texts needs an escape.
std::size_t value_size(const std::string& text) {
    return text.size() + 2;
}
std::size_t value_size(const std::optional<std::string>& text) {
    // Two quotes around a text, or the four letters of null.
    return text ? text->size() + 2 : 4;
}
std::size_t value_size(std::uint64_t) {
    // The most digits a 64-bit number can have, so the estimate is never too small and the number
    // need not be measured.
    return 20;
}
std::size_t value_size(const std::optional<std::uint64_t>&) {
    return 20;
}
std::size_t value_size(const TextList& list) {
    // Two brackets, then two quotes and a comma per text. The texts ab and c give 2 + 3 + 6 = 11
    // for the 10 characters of ["ab","c"], one too many because the last text has no comma.
    return 2 + list.text_size() + 3 * list.size();
}

nlohmann::ordered_json tree_value(const std::string& text) {
    return text;
}
nlohmann::ordered_json tree_value(const std::optional<std::string>& text) {
    return json::or_null(text);
}
nlohmann::ordered_json tree_value(std::uint64_t number) {
    return number;
}
nlohmann::ordered_json tree_value(const std::optional<std::uint64_t>& number) {
    return json::or_null(number);
}
nlohmann::ordered_json tree_value(const TextList& list) {
    // The tree can't refer to the packed block, so the texts are copied out into a vector that
    // becomes a JSON array.
    return list.to_vector();
}

}  // namespace

Result<HistoryFile> parse_history_text(std::string_view text) {
    return json::parse_text<HistoryFile>(text, read_history_file);
}

std::string history_to_pretty_text(const HistoryFile& history) {
    std::string out;
    (void)write_pretty(history.version, history.records, out, SIZE_MAX,
                       [](std::string&) -> Result<void> { return ok(); });
    return out;
}

void append_records_json(std::string& out, const RecordList& records) {
    // Room for the whole answer at once (texts that need escapes may add a
    // little): a listing of 500 full records is about 6 MB, and growing a
    // string that size step by step copies it and touches twice the memory.
    std::size_t size = 2;
    for (const BackupRecord* record : records) {
        size += RECORD_SIZE_BESIDE_VALUES;
        for_each_field([&](const auto& field) { size += value_size(record->*field.member); });
    }
    reserve_for_writing(out, size);
    out += '[';
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i) out += ',';
        append_record(out, records[i], COMPACT);
    }
    out += ']';
}

nlohmann::ordered_json to_json(const BackupRecord& record) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // The same field table drives this tree and the direct writers, so keys and their order agree
    // between them.
    for_each_field(
        [&](const auto& field) { out[std::string(field.key)] = tree_value(record.*field.member); });
    return out;
}

nlohmann::ordered_json to_json(const HistoryFile& history) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = history.version;
    out["records"] = nlohmann::ordered_json::array();
    for (const auto& record : history.records) out["records"].push_back(to_json(record));
    return out;
}

nlohmann::ordered_json to_json(const HealthSummary& summary) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["totalJobs"] = summary.total_jobs;
    out["healthy"] = summary.healthy;
    out["warning"] = summary.warning;
    out["critical"] = summary.critical;
    out["totalFilesBacked"] = summary.total_files_backed;
    out["nextScheduled"] = json::or_null(summary.next_scheduled);
    return out;
}

void trim_records(std::vector<BackupRecord>& records) {
    trim(records, [](const BackupRecord& record) -> std::string_view { return record.job_id; });
}

Result<HistoryManager> HistoryManager::create() {
    auto folder = app_dir();
    if (!folder) return make_error("Failed to get config directory", ErrorKind::Io);
    if (auto created = create_private_dirs(*folder); !created)
        return created.error().prefixed("Failed to create history directory: ");
    return HistoryManager(*folder / "history.json");
}

// The cache is looked up with m_path because the parameter has been moved from by then; this
// relies on m_path being declared before m_cache.
HistoryManager::HistoryManager(std::filesystem::path path)
    : m_path(std::move(path)), m_cache(HistoryCache::for_path(m_path)) {}

std::uint64_t HistoryManager::parse_count() const {
    return m_cache->parse_count();
}

HistoryFile HistoryManager::load() const {
    return m_cache->read()->to_file();
}

Result<void> HistoryManager::save(const HistoryFile& history) const {
    // Writes the history as given: nothing is trimmed here and the .bak copy isn't refreshed.
    return write(HistorySnapshot::make(RecoveryKind::Loaded, history));
}

Result<void> HistoryManager::write(std::shared_ptr<const HistorySnapshot> snapshot) const {
    // Text goes out about 1 MiB at a time. The extra 64 KiB reserved below leaves room for the
    // record that crosses the limit, so the buffer seldom has to grow.
    constexpr std::size_t PIECE = std::size_t{1} << 20;
    if (auto created = create_private_dirs(m_path.parent_path()); !created)
        return created.error().prefixed("Failed to create history directory: ");
    FileOps& ops = system_file_ops();
    struct stat written {};
    auto result = write_durable(
        m_path,
        [&](int fd) -> Result<void> {
            std::string out;
            out.reserve(PIECE + (std::size_t{64} << 10));
            TRY(write_pretty(snapshot->version, snapshot->records, out, PIECE,
                             [&](std::string& piece) -> Result<void> {
                                 TRY(write_all(ops, fd, piece));
                                 // Clearing keeps the capacity, so one buffer serves the whole
                                 // file.
                                 piece.clear();
                                 return ok();
                             }));
            // Taken from the open file after the last byte is written. Device and inode survive a
            // rename, so they can tell below whether the path still leads to this file.
            if (::fstat(fd, &written) != 0) return io_error(errno);
            return ok();
        },
        ops);
    if (!result) return result.error().prefixed("Failed to persist history: ");
    // The file now holds this snapshot: keep it for the next reader, known by
    // the identity the file has after the rename (which changes its ctime).
    std::optional<FileIdentity> identity = FileIdentity::of_path(m_path);
    // If something else has replaced the file since, its identity must not be attached to this
    // snapshot, or later readers would take the other file's content for ours.
    if (identity && (identity->device != written.st_dev || identity->inode != written.st_ino))
        identity.reset();
    m_cache->publish(std::move(snapshot), identity);
    return ok();
}

Result<void> HistoryManager::change(
    const std::function<void(std::vector<std::shared_ptr<const BackupRecord>>&)>& edit) const {
    // Threads of this process queue here before the lock file is taken. Both locks are held until
    // the function returns, so the read, the edit and the write form one step.
    std::lock_guard guard(m_cache->write_lock());
    const FileLock shared = FileLock::acquire(sibling(m_path, ".lock"));
    // Has to follow the locks: a snapshot read earlier could lack a record that another run has
    // just added, and writing it back would lose that record.
    HistoryCache::Fresh current = m_cache->read_fresh();
    if (current.snapshot->kind == RecoveryKind::Loaded) {
        // The `.bak` keeps the text of the last good read: the file as it
        // stands, before this change replaces it. A failure is ignored.
        FileOps& ops = system_file_ops();
        // Only done after a good read, so a damaged file never overwrites the .bak. The identity
        // check makes sure that the file being copied is the very one that was parsed.
        if (auto file = open_regular_file(ops, m_path);
            file && current.file && FileIdentity::of(file->info) == *current.file) {
            (void)write_durable(
                sibling(m_path, ".bak"),
                [&](int fd) { return copy_contents(ops, file->fd.get(), fd); }, ops);
        }
    }
    // Copies the pointers, not the records. Readers that hold the old snapshot keep their
    // unchanged list, and the new snapshot shares every record the edit leaves in.
    std::vector<std::shared_ptr<const BackupRecord>> records = current.snapshot->records;
    edit(records);
    // The version is carried over, and the kind is Loaded whatever the read gave, since the file
    // holds a good history once this write succeeds.
    return write(
        HistorySnapshot::make(RecoveryKind::Loaded, current.snapshot->version, std::move(records)));
}

Result<void> HistoryManager::add_record(BackupRecord record) const {
    // Must come before the record is moved from below.
    log(LogLevel::Info, TARGET, "Adding backup record to history",
        {{"record_id", record.id}, {"job_id", record.job_id}, {"status", record.status}});
    // Prepared before any lock is taken. The record is immutable from here on because snapshots
    // share it.
    auto stored = std::make_shared<const BackupRecord>(as_stored(std::move(record)));
    return change([&](std::vector<std::shared_ptr<const BackupRecord>>& records) {
        records.push_back(stored);
        // Trimming runs after the push, so the new record counts and, being last, is kept in
        // preference to older ones. A job at 500 records loses its oldest one.
        trim(records, [](const std::shared_ptr<const BackupRecord>& r) -> std::string_view {
            return r->job_id;
        });
    });
}

Result<void> HistoryManager::delete_record(std::string_view record_id) const {
    return change([&](std::vector<std::shared_ptr<const BackupRecord>>& records) {
        std::erase_if(records, [&](const std::shared_ptr<const BackupRecord>& record) {
            return record->id == record_id;
        });
    });
}

RecordList HistoryManager::list_all(std::optional<std::size_t> limit) const {
    auto snapshot = m_cache->read();
    // Without a limit this is SIZE_MAX, so the number of records decides.
    std::size_t count = std::min(limit.value_or(SIZE_MAX), snapshot->newest_first.size());
    std::vector<const BackupRecord*> records;
    records.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        records.push_back(snapshot->records[snapshot->newest_first[i]].get());
    // newest_first holds positions in the snapshot's records, which the list refers to by plain
    // pointer. Moving the snapshot in as well keeps them valid, even if a later write publishes a
    // new one.
    return {std::move(snapshot), std::move(records)};
}

RecordList HistoryManager::list_job(std::string_view job_id, std::size_t limit) const {
    auto snapshot = m_cache->read();
    std::vector<const BackupRecord*> records;
    // A job without any records yields an empty list, not an error.
    if (auto found = snapshot->by_job.find(job_id); found != snapshot->by_job.end()) {
        std::size_t count = std::min(limit, found->second.size());
        records.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            records.push_back(snapshot->records[found->second[i]].get());
    }
    return {std::move(snapshot), std::move(records)};
}

namespace {

std::vector<BackupRecord> copies(const RecordList& list) {
    std::vector<BackupRecord> out;
    out.reserve(list.size());
    for (const BackupRecord* record : list) out.push_back(*record);
    return out;
}

}  // namespace

std::vector<BackupRecord> HistoryManager::get_all_records() const {
    return copies(list_all(std::nullopt));
}

std::vector<BackupRecord> HistoryManager::get_job_history(std::string_view job_id,
                                                          std::size_t limit) const {
    return copies(list_job(job_id, limit));
}

HealthSummary HistoryManager::get_health_summary(const std::vector<BackupJob>& jobs) const {
    return get_health_summary(jobs, std::chrono::system_clock::now());
}

HealthSummary HistoryManager::get_health_summary(const std::vector<BackupJob>& jobs,
                                                 SystemTime now) const {
    constexpr std::int64_t HEALTHY_BELOW_SECS = 90'000;   // 25 hours
    constexpr std::int64_t WARNING_BELOW_SECS = 262'800;  // 73 hours

    // One read serves every job: a job's latest record heads its list.
    auto snapshot = m_cache->read();
    HealthSummary summary;
    summary.total_jobs = static_cast<std::uint32_t>(jobs.size());
    for (const auto& job : jobs) {
        auto found = snapshot->by_job.find(job.id);
        if (found == snapshot->by_job.end()) {
            ++summary.critical;
        } else {
            // Relies on every list in by_job having at least one position, the first being the
            // newest run.
            const BackupRecord& record = *snapshot->records[found->second.front()];
            // Only each job's latest run adds to the total, and it does so even when its start
            // time can't be read.
            summary.total_files_backed += record.files_copied + record.cloud_files_uploaded;
            auto started = parse_rfc3339(record.started_at);
            if (!started) {
                ++summary.critical;
            } else {
                // Whole seconds apart, rounded down, in a range that holds
                // any four-digit year.
                const auto now_whole = std::chrono::floor<std::chrono::seconds>(now);
                const auto now_fraction = (now - now_whole).count();
                const std::int64_t age = (now_whole - started->whole).count() -
                                         (now_fraction < started->fraction_ns ? 1 : 0);
                // A success aged 89,999 s is healthy and at 90,000 s a warning. A failed run is a
                // warning up to 262,799 s and critical from 262,800 s on, while a partial failure
                // stays a warning at any age.
                if (age < HEALTHY_BELOW_SECS && record.status == "success")
                    ++summary.healthy;
                else if (age < WARNING_BELOW_SECS || record.status == "partial_failure")
                    ++summary.warning;
                else
                    ++summary.critical;
            }
        }
        // The first job in list order with an enabled schedule supplies the text, for example
        // "Daily at 02:00"; the times of later jobs aren't compared. Types other than daily and
        // weekly read as monthly.
        if (job.schedule.enabled && !summary.next_scheduled) {
            std::string_view cadence = "Monthly";
            if (job.schedule.schedule_type == triggers::ScheduleType::Daily) cadence = "Daily";
            if (job.schedule.schedule_type == triggers::ScheduleType::Weekly) cadence = "Weekly";
            summary.next_scheduled = std::string(cadence) + " at " + job.schedule.time;
        }
    }
    return summary;
}

}  // namespace fv::store
