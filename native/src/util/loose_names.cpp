/*
 * Finds out whether two relative paths reach one entry on a drive that folds names, without asking
 * the drive about every pair. loose_name_hash gives paths that may meet the same key, LooseNames
 * returns the indices recorded under that key, and names_meet settles a pair by walking both
 * paths, name by name, through open folders.
 */
#include "util/loose_names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <string>

#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace fv {
namespace {

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

// The names of a relative path ("a/b/c"), empty ones left out.
std::vector<std::string_view> names_of(std::string_view path) {
    std::vector<std::string_view> names;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view name = path.substr(0, slash);
        if (!name.empty()) names.push_back(name);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return names;
}

// Whether the open folder `folder` lists an entry named exactly `name`.
bool lists(int folder, const std::string& name) {
    FolderListing listing = list_folder(folder);
    // An unlistable folder gives false, which one_entry turns into true: in doubt, the two names
    // count as one entry.
    if (!listing) return false;
    while (const dirent* entry = ::readdir(listing.get()))
        if (name == entry->d_name) return true;
    return false;
}

// Whether `second` in the open folder `folder` finds the entry `first` names.
bool one_entry(FileOps& ops, int folder, const std::string& first, const std::string& second) {
    // O_PATH needs no read permission on the entry and, with O_NOFOLLOW, opens a link itself. Both
    // descriptors stay open during the comparison, so neither inode number can be reused in
    // between.
    UniqueFd a(ops.openat(folder, first.c_str(), O_PATH | O_NOFOLLOW, 0));
    if (!a.valid()) return false;
    UniqueFd b(ops.openat(folder, second.c_str(), O_PATH | O_NOFOLLOW, 0));
    if (!b.valid()) return false;
    struct stat sa {};
    struct stat sb {};
    if (::fstat(a.get(), &sa) != 0 || ::fstat(b.get(), &sb) != 0) return false;
    if (sa.st_dev != sb.st_dev) return false;
    if (sa.st_ino == sb.st_ino) return true;
    // Two identities: two entries, unless the drive made up one for each
    // spelling of the same entry, whose own name is then all it lists.
    return !lists(folder, second);
}

}  // namespace

bool names_meet(FileOps& ops, int root, std::string_view first, std::string_view second) {
    const std::vector<std::string_view> a = names_of(first);
    const std::vector<std::string_view> b = names_of(second);
    if (a.size() != b.size() || a.empty()) return false;
    UniqueFd held;
    int folder = root;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::string name(a[i]);
        if (a[i] != b[i] && !one_entry(ops, folder, name, std::string(b[i]))) return false;
        // The last name may be a file, so it is not opened as a folder.
        if (i + 1 == a.size()) break;
        UniqueFd next(ops.openat(folder, name.c_str(), FOLDER_FLAGS, 0));
        if (!next.valid()) return false;
        held = std::move(next);
        folder = held.get();
    }
    return true;
}

std::uint64_t loose_name_hash(std::string_view relative, std::string_view suffix) {
    std::uint64_t hash = 0xCBF29CE484222325ULL;  // FNV-1a
    auto feed = [&hash](std::string_view text) {
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            hash ^= byte >= 'a' && byte <= 'z' ? byte - 32 : byte;
            hash *= 0x100000001B3ULL;
        }
    };
    const auto non_ascii = [](std::string_view text) {
        return std::any_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    };
    // ASCII paths skip the copy, since feed folds their letters itself: "strasse" still gets the
    // hash that "straße" gets below, both fed as "STRASSE".
    if (!non_ascii(relative) && !non_ascii(suffix)) {
        feed(relative);
        feed(suffix);
        return hash;
    }
    std::string upper = utf8_upper(std::string(relative) + std::string(suffix));
    for (std::string_view sharp_s : {"\xC3\x9F", "\xE1\xBA\x9E"}) {
        for (std::size_t at = upper.find(sharp_s); at != std::string::npos;
             at = upper.find(sharp_s, at))
            upper.replace(at, sharp_s.size(), "SS");
    }
    feed(upper);
    return hash;
}

// Room for half as many again, rounded up to a power of two: 10 expected paths ask for 17 slots
// and get 32. Even 0 gives 2, which leaves one empty after the first take.
LooseNames::LooseNames(std::size_t expected)
    : m_slots(std::bit_ceil(expected + expected / 2 + 2)) {}

// Linear probing: starts at the low bits of the hash and steps on, wrapping at the end, to the
// slot holding `hash` or the first empty one. It ends because take() keeps a slot empty. `hash`
// must not be 0, the mark of an empty slot.
std::size_t LooseNames::find(std::uint64_t hash) const {
    const std::size_t mask = m_slots.size() - 1;
    std::size_t at = static_cast<std::size_t>(hash) & mask;
    while (m_slots[at].hash != 0 && m_slots[at].hash != hash) at = (at + 1) & mask;
    return at;
}

std::vector<std::uint64_t> LooseNames::taken(std::uint64_t hash) const {
    hash = hash == 0 ? 1 : hash;
    const Bucket& slot = m_slots[find(hash)];
    if (slot.hash == 0) return {};
    std::vector<std::uint64_t> out{slot.index};
    if (auto more = m_more.find(hash); more != m_more.end())
        out.insert(out.end(), more->second.begin(), more->second.end());
    return out;
}

void LooseNames::take(std::uint64_t hash, std::uint64_t index) {
    hash = hash == 0 ? 1 : hash;
    // A repeated hash uses no new slot, so m_count counts distinct hashes.
    if (m_slots[find(hash)].hash == hash) {
        m_more[hash].push_back(index);
        return;
    }
    // With 32 slots the 24th hash still fits (96 > 96 is false); the 25th doubles the table to 64.
    if (4 * (m_count + 1) > 3 * m_slots.size()) {
        // More paths than expected: a table twice the size, so a search
        // always ends on an empty slot.
        std::vector<Bucket> old(2 * m_slots.size());
        old.swap(m_slots);
        for (const Bucket& kept : old)
            if (kept.hash != 0) m_slots[find(kept.hash)] = kept;
    }
    // Searched again, since growing moves the slots.
    m_slots[find(hash)] = Bucket{hash, index};
    ++m_count;
}

}  // namespace fv
