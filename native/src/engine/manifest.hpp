// The destination manifest: ".backup-manifest.json" in a destination root,
// recording per source file the size and modification time a run saw and the
// BLAKE3 hash of its plain copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/manifest_entry.hpp"
#include "util/file_ops.hpp"
#include "util/result.hpp"

namespace fv::engine {

inline constexpr std::string_view MANIFEST_FILE_NAME = ".backup-manifest.json";

// A manifest larger than this is treated as unreadable: reading it would cost
// more memory than any real backup's manifest needs.
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 1ull << 30;

// Relative-path text (lossy UTF-8, "/" between components) -> entry, held in
// less memory than its text takes: each entry is one 28-byte record, its key
// (and a hash text of any other form than 64 lowercase hexadecimal digits,
// kept as written) lies in one text buffer, a hash of that form is kept as
// its 32 bytes, and lookups go through an open-addressing table of record
// numbers. Entries keep the order in which they were first added; that
// order carries no meaning.
//
// Const members may be called from several threads at once; changes need
// the only reference. A `Ref`, and a key it gives, stay valid until the
// manifest changes.
class Manifest {
    struct Record;

public:
    // One entry in place.
    class Ref {
    public:
        std::string_view key() const;
        std::uint64_t size() const;
        std::uint64_t mtime() const;
        bool has_blake3() const;
        // The hash text as it was given (64 lowercase hex digits for any
        // hash a run records); none without a hash.
        std::optional<std::string> blake3() const;
        // Whether the hash text is exactly `text` (false without a hash).
        bool blake3_is(std::string_view text) const;
        ManifestEntry entry() const;

    private:
        friend class Manifest;
        friend std::string serialize_manifest(const Manifest& manifest);
        Ref(const Manifest* manifest, std::uint32_t number)
            : m_manifest(manifest), m_number(number) {}
        const Record& record() const;

        const Manifest* m_manifest;
        std::uint32_t m_number;
    };

    // The entries in order.
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Ref;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Ref;

        Iterator() = default;
        Ref operator*() const { return Ref(m_manifest, m_number); }
        Iterator& operator++();
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const Iterator& other) const { return m_number == other.m_number; }

    private:
        friend class Manifest;
        Iterator(const Manifest* manifest, std::uint32_t number);

        const Manifest* m_manifest = nullptr;
        std::uint32_t m_number = 0;
    };

    Manifest();
    Manifest(std::initializer_list<std::pair<std::string_view, ManifestEntry>> entries);
    ~Manifest();
    Manifest(Manifest&& other) noexcept;
    Manifest& operator=(Manifest&& other) noexcept;
    Manifest(const Manifest&) = delete;
    Manifest& operator=(const Manifest&) = delete;

    std::size_t size() const { return m_live; }
    bool empty() const { return m_live == 0; }
    std::optional<Ref> find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key).has_value(); }
    std::optional<ManifestEntry> get(std::string_view key) const;
    // The entry of a key that is there (asserted).
    ManifestEntry at(std::string_view key) const;

    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, m_record_count); }

    // `key` gets `entry`; an entry already there is replaced in place.
    void insert_or_assign(std::string_view key, const ManifestEntry& entry);
    // Drops every entry that no ref of `kept` (refs of this manifest,
    // repeats allowed) names; returns how many were dropped.
    std::size_t keep_only(std::span<const Ref> kept);

    // The same keys with equal entries, in any order.
    bool operator==(const Manifest& other) const;

private:
    class Parser;
    friend std::optional<Manifest> read_manifest(FileOps& ops, int fd, std::uint64_t limit,
                                                 std::size_t piece);
    friend Result<Manifest> parse_manifest(std::string_view text, std::string_view record);
    friend std::string serialize_manifest(const Manifest& manifest);

    using Digest = std::array<std::uint8_t, 32>;
    static constexpr std::uint32_t BLOCK_RECORDS = 1024;

    // Packed to 28 bytes: the manifests with the smallest entries hold
    // little more than their records.
#pragma pack(push, 4)
    struct Record {
        std::uint64_t size;
        std::uint64_t mtime;
        std::uint32_t key;         // where the key starts in the text
        std::uint32_t key_length;  // with DROPPED set: no longer an entry
        // NO_HASH; a digest's number + 1; or ODD_HASH | the length of a hash
        // text kept right after the key.
        std::uint32_t hash;
    };
#pragma pack(pop)
    static constexpr std::uint32_t DROPPED = 1u << 31;
    static constexpr std::uint32_t NO_HASH = 0;
    static constexpr std::uint32_t ODD_HASH = 1u << 31;

    const Record& record(std::uint32_t number) const {
        return m_records[number / BLOCK_RECORDS][number % BLOCK_RECORDS];
    }
    Record& record(std::uint32_t number) {
        return m_records[number / BLOCK_RECORDS][number % BLOCK_RECORDS];
    }
    std::string_view key_of(const Record& r) const {
        return {m_text + r.key, r.key_length & ~DROPPED};
    }
    static bool dropped(const Record& r) {
        return (r.key_length & DROPPED) != 0;
    }
    const Digest& digest(std::uint32_t number) const {
        return m_digests[number / BLOCK_RECORDS][number % BLOCK_RECORDS];
    }
    std::optional<std::string> hash_text(const Record& r) const;

    // The text: keys and odd hash texts, one after another in one buffer.
    // Each is written as a run of bytes at its end, finished when complete.
    void begin_run() {
        m_run_length = 0;
    }
    void append_to_run(const char* bytes, std::size_t length);
    void truncate_run(std::size_t length) {
        m_run_length = length;
    }
    const char* run() const {
        return m_text + m_text_size;
    }
    // Where the finished run starts.
    std::uint32_t finish_run();
    // Room for `length` more bytes of text without moving it.
    void reserve_text(std::size_t length);

    // The 32 bytes of a hash text of 64 lowercase hex digits; false for any
    // other text, which is kept as it is written.
    static bool digest_of(std::string_view text, Digest& digest);
    // The hash field for `text`, which the unfinished run holds right after
    // a key of `key_length` bytes: a digest (the text then leaves the run),
    // or the text kept where it is.
    std::uint32_t store_hash(std::string_view text, std::size_t key_length);
    std::uint32_t add_digest(const Digest& digest);
    // A new record, not yet in the lookup table.
    std::uint32_t add_record(const Record& r);

    // Lookup table.
    std::optional<std::uint32_t> lookup(std::string_view key) const;
    void place(std::uint32_t number);
    // Builds a table of `slots` slots (more than the records) over every
    // record, dropping the earlier of two with one key.
    void index_all(std::size_t slots);
    // Builds the table once every record of a text that was read is in.
    void finish_reading();

    // The 64 hex digits of a record's digest hash.
    char* write_digest(char* out, const Record& r) const;

    std::vector<std::unique_ptr<Record[]>> m_records;
    std::uint32_t m_record_count = 0;
    std::vector<std::unique_ptr<Digest[]>> m_digests;
    std::uint32_t m_digest_count = 0;
    // malloc'd: realloc grows a large buffer by moving its pages, not
    // copying them.
    char* m_text = nullptr;
    std::size_t m_text_size = 0;  // finished runs
    std::size_t m_text_capacity = 0;
    std::size_t m_run_length = 0;        // bytes of the unfinished run
    std::vector<std::uint32_t> m_slots;  // record numbers, EMPTY_SLOT where none
    std::size_t m_live = 0;
};

// Parses manifest text: one JSON object of entries, each with required
// non-negative whole `size` and `mtime` and an optional `blake3` (text or
// null); other keys inside an entry are skipped, a repeated key inside an
// entry or a missing required key is an error of the whole text. Of two
// equal paths the later entry is kept. `record` names an entry in type
// errors ("invalid type: ..., expected struct ManifestEntry").
Result<Manifest> parse_manifest(std::string_view text,
                                std::string_view record = "struct ManifestEntry");

// The same rules through the strict JSON layer, which needs the whole text:
// the reference the fast readers agree with, and the one that says why a
// text is refused (its message names the line and column). With `out`, the
// entries go there; without, the text is only checked.
Result<void> read_manifest_strictly(std::string_view text, std::string_view record, Manifest* out);

// Reads manifest text from `fd` to its end, `piece` bytes at a time, without
// holding the text whole: what the text takes beyond the entries is one
// piece. Nothing when the text is refused, a read fails or there are more
// than `limit` bytes; no reason is given (parse_manifest gives one).
std::optional<Manifest> read_manifest(FileOps& ops, int fd, std::uint64_t limit,
                                      std::size_t piece = 1 << 20);

// Compact JSON of the manifest (no white space, no final newline), written
// into one buffer of its exact length.
std::string serialize_manifest(const Manifest& manifest);

// The manifest in the file at `path`, streamed from it; nothing when it is
// missing, not a regular file, larger than MAX_MANIFEST_BYTES, cannot be read
// or is refused. Logs nothing.
std::optional<Manifest> read_manifest_file(const std::filesystem::path& path);

// The manifest of `destination_root`; empty when it is missing, cannot be
// read, is not UTF-8, is larger than MAX_MANIFEST_BYTES or does not parse.
// Never fails; logs nothing.
Manifest load_manifest(const std::filesystem::path& destination_root);

// Replaces the manifest of `destination_root` atomically and durably, so a
// full or disconnected drive leaves the previous manifest rather than a
// truncated one. Returns the system's error text; the run carries on either
// way.
Result<void> save_manifest(const std::filesystem::path& destination_root, const Manifest& manifest,
                           FileOps& ops = system_file_ops());

// The manifest key of a relative path ("/" between components, raw bytes).
std::string manifest_key(std::string_view relative_path);

// Whether a run may record a hash for a copy: only for a copy it wrote to the
// plain destination path in this step (a compressed copy leaves whatever
// stale file lies at the plain path, whose hash would describe another
// content), and only for a name that is valid UTF-8 (the lossy key may name
// two files, and verification would then check the wrong one).
bool manifest_may_hash(bool wrote_plain_copy, std::string_view relative_path);

inline const Manifest::Record& Manifest::Ref::record() const {
    return m_manifest->record(m_number);
}
inline std::string_view Manifest::Ref::key() const {
    return m_manifest->key_of(record());
}
inline std::uint64_t Manifest::Ref::size() const {
    return record().size;
}
inline std::uint64_t Manifest::Ref::mtime() const {
    return record().mtime;
}
inline bool Manifest::Ref::has_blake3() const {
    return record().hash != NO_HASH;
}

// The new manifest, kept as what differs from the previous one: on a tree
// that barely changed, nearly every entry carries over, and carrying it over
// costs no copy (the previous manifest becomes the new one). Run thread only.
class ManifestBuilder {
public:
    explicit ManifestBuilder(Manifest previous) : m_previous(std::move(previous)) {}

    const Manifest& previous() const { return m_previous; }

    // The previous entry `at` carries over unchanged.
    void keep(Manifest::Ref at) { m_kept.push_back(at); }
    // `key` gets `entry` (later calls for one key win).
    void put(std::string key, ManifestEntry entry) {
        m_changes.emplace_back(std::move(key), std::move(entry));
    }
    // Every previous entry whose key starts with `prefix` carries over.
    void keep_below(std::string_view prefix) {
        for (const Manifest::Ref entry : m_previous)
            if (entry.key().starts_with(prefix)) m_kept.push_back(entry);
    }

    // The new manifest, or nothing when it holds exactly the previous entries.
    std::optional<Manifest> finish() {
        const std::size_t dropped = m_previous.keep_only(m_kept);
        m_kept.clear();
        if (m_changes.empty() && dropped == 0) return std::nullopt;
        for (const auto& [key, entry] : m_changes) m_previous.insert_or_assign(key, entry);
        return std::move(m_previous);
    }

private:
    Manifest m_previous;
    std::vector<Manifest::Ref> m_kept;
    std::vector<std::pair<std::string, ManifestEntry>> m_changes;
};

}  // namespace fv::engine
