/*
 * Keeps a map from path text to size, mtime and optional hash in compact form, and loads and saves
 * it as a file. Fixed-size records point into one growing text buffer and into blocks of 32-byte
 * digests, and a table of record numbers finds a record by its key. Adding writes the key as a run
 * at the end of the text, then stores the record, then places its number in the table. Reading may
 * add records without the table, so finish_reading() has to run before lookups. Dropping marks
 * records and rebuilds the table, while their numbers stay the same.
 */
#include "engine/manifest.hpp"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <utility>

#include "util/utf8.hpp"

namespace fv::engine {

namespace {

constexpr std::uint32_t EMPTY_SLOT = UINT32_MAX;
constexpr std::size_t FIRST_TEXT = 4096;

std::uint64_t key_hash(std::string_view key) {
    return std::hash<std::string_view>{}(key);
}

// The slot a hash starts probing at, for a table of `slots` slots.
std::size_t home_slot(std::uint64_t hash, std::size_t slots) {
    // The high half of the 128-bit product scales the hash to 0..slots-1 without a division: a
    // hash of 2^63 with 10 slots gives slot 5. `slots` may be any count, not just a power of two.
    return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * slots) >> 64);
}

// Digit values stay at 15 or below, so a set high nibble marks a bad byte and digest_of() can test
// a whole text once at its end.
constexpr std::uint8_t NOT_HEX = 0xFF;

// The value of each byte as a lowercase hex digit; NOT_HEX for any other
// byte (upper case too: such a text is another text, kept as written).
constexpr std::array<std::uint8_t, 256> HEX_VALUES = [] {
    std::array<std::uint8_t, 256> values{};
    values.fill(NOT_HEX);
    for (std::size_t c = '0'; c <= '9'; ++c) values[c] = static_cast<std::uint8_t>(c - '0');
    for (std::size_t c = 'a'; c <= 'f'; ++c) values[c] = static_cast<std::uint8_t>(c - 'a' + 10);
    return values;
}();

// The two lowercase hex digits of each byte value.
constexpr std::array<char, 512> HEX_PAIRS = [] {
    // Byte 0xA7 (167) has its digits 'a' and '7' at offsets 334 and 335, so write_hex() copies two
    // characters per byte.
    constexpr char digits[] = "0123456789abcdef";
    std::array<char, 512> pairs{};
    for (std::size_t b = 0; b < 256; ++b) {
        pairs[2 * b] = digits[b >> 4];
        pairs[2 * b + 1] = digits[b & 0x0F];
    }
    return pairs;
}();

// The table for `entries` that will rarely change: two thirds full, so a
// probe seldom goes far.
std::size_t full_table(std::size_t entries) {
    // 1000 entries get 1501 slots. The extra one leaves an empty slot even for 0 entries, where a
    // table of no slots could not be probed.
    return entries + entries / 2 + 1;
}

char* write_hex(char* out, const std::array<std::uint8_t, 32>& digest) {
    for (std::uint8_t b : digest) {
        std::memcpy(out, &HEX_PAIRS[2 * b], 2);
        out += 2;
    }
    return out;
}

}  // namespace

Manifest::Manifest() = default;

Manifest::Manifest(std::initializer_list<std::pair<std::string_view, ManifestEntry>> entries) {
    // Of two equal keys in the list the later wins, since the second insertion replaces the first.
    for (const auto& [key, entry] : entries) insert_or_assign(key, entry);
}

Manifest::~Manifest() {
    // The buffer comes from realloc, so it must go back through free; null is fine here.
    std::free(m_text);
}

// The counts must go to zero together with the moved vectors: a leftover count of 5 would make the
// next add_record() write into a block the source no longer has. A Ref holds the address of its
// Manifest and does not follow the move.
Manifest::Manifest(Manifest&& other) noexcept
    : m_records(std::move(other.m_records)),
      m_record_count(std::exchange(other.m_record_count, 0)),
      m_digests(std::move(other.m_digests)),
      m_digest_count(std::exchange(other.m_digest_count, 0)),
      m_text(std::exchange(other.m_text, nullptr)),
      m_text_size(std::exchange(other.m_text_size, 0)),
      m_text_capacity(std::exchange(other.m_text_capacity, 0)),
      m_run_length(std::exchange(other.m_run_length, 0)),
      m_slots(std::move(other.m_slots)),
      m_live(std::exchange(other.m_live, 0)) {}

Manifest& Manifest::operator=(Manifest&& other) noexcept {
    // The old contents end up in `moved` and are freed on return. Assigning a manifest to itself
    // also works, as its contents pass through `moved` and back.
    Manifest moved(std::move(other));
    std::swap(m_records, moved.m_records);
    std::swap(m_record_count, moved.m_record_count);
    std::swap(m_digests, moved.m_digests);
    std::swap(m_digest_count, moved.m_digest_count);
    std::swap(m_text, moved.m_text);
    std::swap(m_text_size, moved.m_text_size);
    std::swap(m_text_capacity, moved.m_text_capacity);
    std::swap(m_run_length, moved.m_run_length);
    std::swap(m_slots, moved.m_slots);
    std::swap(m_live, moved.m_live);
    return *this;
}

std::optional<std::string> Manifest::hash_text(const Record& r) const {
    if (r.hash == NO_HASH) return std::nullopt;
    // An odd text starts where its key ends, so the key length without its DROPPED bit gives the
    // offset. Any other nonzero value is a digest's number plus one, as 0 is taken by NO_HASH.
    if (r.hash & ODD_HASH)
        return std::string(m_text + r.key + (r.key_length & ~DROPPED), r.hash & ~ODD_HASH);
    std::string text(64, '\0');
    write_hex(text.data(), digest(r.hash - 1));
    return text;
}

std::optional<std::string> Manifest::Ref::blake3() const {
    return m_manifest->hash_text(record());
}

bool Manifest::Ref::blake3_is(std::string_view text) const {
    const Record& r = record();
    if (r.hash == NO_HASH) return false;
    if (r.hash & ODD_HASH) return *m_manifest->hash_text(r) == text;
    // Comparing 32 bytes avoids building the stored text. A `text` with upper-case digits fails
    // digest_of() and is rightly unequal, because a digest stands only for the lowercase form.
    Digest digest;
    return digest_of(text, digest) && digest == m_manifest->digest(r.hash - 1);
}

ManifestEntry Manifest::Ref::entry() const {
    const Record& r = record();
    return ManifestEntry{r.size, r.mtime, m_manifest->hash_text(r)};
}

Manifest::Iterator::Iterator(const Manifest* manifest, std::uint32_t number)
    : m_manifest(manifest), m_number(number) {
    // Stops at the first live record from `number` on. end() passes the record count, so it stays
    // there and equals an iterator that has run past the last live record.
    while (m_number < m_manifest->m_record_count && dropped(m_manifest->record(m_number)))
        ++m_number;
}

Manifest::Iterator& Manifest::Iterator::operator++() {
    return *this = Iterator(m_manifest, m_number + 1);
}

void Manifest::reserve_text(std::size_t length) {
    // The unfinished run counts too, since it must survive the move and stay contiguous.
    const std::size_t needed = m_text_size + m_run_length + length;
    if (needed <= m_text_capacity) return;
    // Offsets into the text are 32 bits; a manifest that was read holds at
    // most MAX_MANIFEST_BYTES of it.
    if (needed > UINT32_MAX) throw std::length_error("manifest text");
    // Doubling keeps the number of moves low: a full 4096-byte buffer that needs 10 more grows to
    // 8192. The cap keeps every offset within 32 bits.
    const std::size_t capacity =
        std::min<std::size_t>(std::max({needed, 2 * m_text_capacity, FIRST_TEXT}), UINT32_MAX);
    // The result goes to a local first: when realloc fails the old block is still owned by m_text,
    // and the destructor frees it.
    char* text = static_cast<char*>(std::realloc(m_text, capacity));
    if (!text) throw std::bad_alloc();
    m_text = text;
    m_text_capacity = capacity;
}

// `bytes` must not point into the text buffer, which may move before the copy.
void Manifest::append_to_run(const char* bytes, std::size_t length) {
    // An empty piece may come with a null pointer, or meet a buffer not yet allocated, and memcpy
    // accepts neither.
    if (length == 0) return;
    if (m_text_size + m_run_length + length > m_text_capacity) reserve_text(length);
    std::memcpy(m_text + m_text_size + m_run_length, bytes, length);
    m_run_length += length;
}

std::uint32_t Manifest::finish_run() {
    const auto start = static_cast<std::uint32_t>(m_text_size);
    m_text_size += m_run_length;
    m_run_length = 0;
    return start;
}

std::uint32_t Manifest::add_digest(const Digest& d) {
    // Blocks of 1024 mean that growth moves no stored digest. Number 1024 opens the second block
    // at index 0. The new block is uninitialised, so only numbers below the count may be read.
    if (m_digest_count % BLOCK_RECORDS == 0)
        m_digests.push_back(std::make_unique_for_overwrite<Digest[]>(BLOCK_RECORDS));
    m_digests.back()[m_digest_count % BLOCK_RECORDS] = d;
    return m_digest_count++;
}

// "a7" becomes 10 << 4 | 7 = 0xA7. On false `digest` may already be partly or wholly overwritten
// and must not be used.
bool Manifest::digest_of(std::string_view text, Digest& digest) {
    if (text.size() != 2 * digest.size()) return false;
    const auto* digits = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t seen = 0;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const std::uint8_t high = HEX_VALUES[digits[2 * i]];
        const std::uint8_t low = HEX_VALUES[digits[2 * i + 1]];
        seen |= high | low;
        digest[i] = static_cast<std::uint8_t>(high << 4 | (low & 0x0F));
    }
    return (seen & 0xF0) == 0;
}

// `text` is decoded before the run is cut back to the key. For an odd text the run keeps both, so
// finish_run() stores them side by side as hash_text() expects.
std::uint32_t Manifest::store_hash(std::string_view text, std::size_t key_length) {
    if (Digest digest; digest_of(text, digest)) {
        truncate_run(key_length);
        return add_digest(digest) + 1;
    }
    return ODD_HASH | static_cast<std::uint32_t>(text.size());
}

std::uint32_t Manifest::add_record(const Record& r) {
    // Works like add_digest(): a full last block, or none yet, calls for a new one, and existing
    // records stay where they are.
    if (m_record_count % BLOCK_RECORDS == 0)
        m_records.push_back(std::make_unique_for_overwrite<Record[]>(BLOCK_RECORDS));
    m_records.back()[m_record_count % BLOCK_RECORDS] = r;
    return m_record_count++;
}

std::optional<std::uint32_t> Manifest::lookup(std::string_view key) const {
    if (m_slots.empty()) return std::nullopt;
    std::size_t slot = home_slot(key_hash(key), m_slots.size());
    // Ends because the table keeps at least one empty slot. An empty slot proves the key absent,
    // since place() and index_all() put a record in the first free slot from its home.
    for (;;) {
        const std::uint32_t number = m_slots[slot];
        if (number == EMPTY_SLOT) return std::nullopt;
        if (key_of(record(number)) == key) return number;
        if (++slot == m_slots.size()) slot = 0;
    }
}

// The key must not be in the table yet and a slot must be free; the caller counts the entry in
// m_live.
void Manifest::place(std::uint32_t number) {
    std::size_t slot = home_slot(key_hash(key_of(record(number))), m_slots.size());
    while (m_slots[slot] != EMPTY_SLOT)
        if (++slot == m_slots.size()) slot = 0;
    m_slots[slot] = number;
}

void Manifest::finish_reading() {
    // Repeated paths in the text are settled here, as add_record() does not look for them.
    index_all(full_table(m_record_count));
}

// The record's hash must be a digest number, neither NO_HASH nor an odd text. Writes 64 characters
// and returns the position after them.
char* Manifest::write_digest(char* out, const Record& r) const {
    return write_hex(out, digest(r.hash - 1));
}

void Manifest::index_all(std::size_t slots) {
    // The old table is given up before the new one is allocated, so both need not be held at once.
    m_slots.clear();
    m_slots.shrink_to_fit();
    // One slot more than the records, dropped ones included, guarantees the empty slot that ends a
    // probe, even when the caller asks for fewer.
    m_slots.assign(std::max<std::size_t>(slots, m_record_count + 1), EMPTY_SLOT);
    m_live = 0;
    for (std::uint32_t number = 0; number < m_record_count; ++number) {
        Record& r = record(number);
        if (dropped(r)) continue;
        const std::string_view key = key_of(r);
        std::size_t slot = home_slot(key_hash(key), m_slots.size());
        for (;;) {
            const std::uint32_t other = m_slots[slot];
            if (other == EMPTY_SLOT) {
                m_slots[slot] = number;
                ++m_live;
                break;
            }
            if (key_of(record(other)) == key) {
                // Of two equal keys the later entry is kept.
                record(other).key_length |= DROPPED;
                // The later record takes over the slot, so probe chains stay whole and m_live,
                // which already counts this key, does not change.
                m_slots[slot] = number;
                break;
            }
            if (++slot == m_slots.size()) slot = 0;
        }
    }
}

std::optional<Manifest::Ref> Manifest::find(std::string_view key) const {
    if (auto number = lookup(key)) return Ref(this, *number);
    return std::nullopt;
}

std::optional<ManifestEntry> Manifest::get(std::string_view key) const {
    if (auto ref = find(key)) return ref->entry();
    return std::nullopt;
}

ManifestEntry Manifest::at(std::string_view key) const {
    const auto ref = find(key);
    assert(ref);
    // Where assertions are compiled out, a missing key yields a default entry.
    return ref ? ref->entry() : ManifestEntry{};
}

void Manifest::insert_or_assign(std::string_view key, const ManifestEntry& entry) {
    const std::optional<std::uint32_t> found = lookup(key);
    // Works on a copy that keeps the old key position and digest number; the stored record changes
    // only once everything that can throw is done.
    Record r = found ? record(*found) : Record{};
    r.size = entry.size;
    r.mtime = entry.mtime;
    Digest hash{};
    const bool odd = entry.blake3 && !digest_of(*entry.blake3, hash);
    // A found key with a normal hash or none keeps its text. An odd hash must directly follow its
    // key, so the key is written again and the old bytes stay unused.
    if (!found || odd) {
        // A new run: the key, and right after it an odd hash text. A key
        // that is a view of this manifest's own text is copied first, since
        // the text may move as it grows.
        std::string own_key;
        // Compared as integers, because ordering pointers into unrelated objects is unspecified.
        const auto at = reinterpret_cast<std::uintptr_t>(key.data());
        const auto text = reinterpret_cast<std::uintptr_t>(m_text);
        if (m_text && at >= text && at < text + m_text_capacity) {
            own_key = key;
            key = own_key;
        }
        begin_run();
        append_to_run(key.data(), key.size());
        if (odd) append_to_run(entry.blake3->data(), entry.blake3->size());
        r.key = finish_run();
        r.key_length = static_cast<std::uint32_t>(key.size());
    }
    if (!entry.blake3) {
        r.hash = NO_HASH;
    } else if (odd) {
        r.hash = ODD_HASH | static_cast<std::uint32_t>(entry.blake3->size());
    } else if (found && r.hash != NO_HASH && !(r.hash & ODD_HASH)) {
        // Reusing the digest's place keeps repeated updates of one key from growing the digest
        // blocks.
        m_digests[(r.hash - 1) / BLOCK_RECORDS][(r.hash - 1) % BLOCK_RECORDS] = hash;
    } else {
        r.hash = add_digest(hash) + 1;
    }
    if (found) {
        record(*found) = r;
        return;
    }
    const std::uint32_t number = add_record(r);
    // Keeps the table at most two thirds full. From empty, the first entry builds 3 slots, the
    // second fits (6 > 6 is false), the third rebuilds with 9 and the seventh with 21.
    if ((m_live + 1) * 3 > m_slots.size() * 2) {
        // Grown to a third full, so that adding goes on for a while.
        index_all((m_live + 1) * 3);  // places every record, the new one too
        return;
    }
    place(number);
    ++m_live;
}

std::size_t Manifest::keep_only(std::span<const Ref> kept) {
    std::vector<bool> keep(m_record_count, false);
    // Marks by record number, so repeats do no harm, but a ref of another manifest could mark a
    // wrong record or index past the end.
    for (const Ref& ref : kept) keep[ref.m_number] = true;
    std::size_t dropped_now = 0;
    for (std::uint32_t number = 0; number < m_record_count; ++number) {
        Record& r = record(number);
        if (dropped(r) || keep[number]) continue;
        r.key_length |= DROPPED;
        ++dropped_now;
    }
    // The table is rebuilt because emptying single slots would cut the probe chains running
    // through them. m_live still holds the old count here; index_all() sets the new one.
    if (dropped_now > 0) index_all(full_table(m_live - dropped_now));
    return dropped_now;
}

bool Manifest::operator==(const Manifest& other) const {
    // With equal sizes and unique keys, finding each of our entries on the other side is enough;
    // the reverse need not be checked.
    if (size() != other.size()) return false;
    for (const Ref ref : *this) {
        const auto theirs = other.get(ref.key());
        if (!theirs || *theirs != ref.entry()) return false;
    }
    return true;
}

std::optional<Manifest> read_manifest_file(const std::filesystem::path& path) {
    FileOps& ops = system_file_ops();
    auto file = open_regular_file(ops, path);
    if (!file || static_cast<std::uint64_t>(file->info.st_size) > MAX_MANIFEST_BYTES)
        return std::nullopt;
    // The limit is passed again because the file may grow after its size was checked.
    return read_manifest(ops, file->fd.get(), MAX_MANIFEST_BYTES);
}

Manifest load_manifest(const std::filesystem::path& destination_root) {
    auto manifest = read_manifest_file(destination_root / MANIFEST_FILE_NAME);
    if (!manifest) return {};
    // Manifest cannot be copied, so the value has to be moved out of the optional.
    return std::move(*manifest);
}

Result<void> save_manifest(const std::filesystem::path& destination_root, const Manifest& manifest,
                           FileOps& ops) {
    // The manifest belongs to the backup drive, not to the user's private
    // settings: a new one gets the default mode of a new file (0666 less the
    // umask), an existing one keeps its mode.
    return write_durable(destination_root / MANIFEST_FILE_NAME, serialize_manifest(manifest), ops,
                         0666);
}

std::string manifest_key(std::string_view relative_path) {
    // Nearly every name is plain ASCII, which is its own text.
    for (char c : relative_path)
        if (static_cast<unsigned char>(c) >= 0x80) return to_utf8_lossy(relative_path);
    return std::string(relative_path);
}

bool manifest_may_hash(bool wrote_plain_copy, std::string_view relative_path) {
    return wrote_plain_copy && is_valid_utf8(relative_path);
}

}  // namespace fv::engine
