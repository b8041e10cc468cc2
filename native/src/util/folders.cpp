#include "util/folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <string_view>
#include <vector>

#include "util/sys_error.hpp"
#include "util/utf8.hpp"

namespace fv {
namespace {

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

// What a failed open of a folder met: a link is named as such (the system
// only says ENOTDIR or ELOOP), anything else keeps the system's text.
Error folder_error(int parent, const std::string& name, const std::filesystem::path& shown,
                   int err) {
    if (err == ENOTDIR || err == ELOOP) {
        struct stat st {};
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return Error{path_to_text(shown) + " is a symbolic link", ErrorKind::Io, ELOOP};
        err = ENOTDIR;
    }
    return io_error(err, err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io);
}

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
    if (!listing) return false;
    while (const dirent* entry = ::readdir(listing.get()))
        if (name == entry->d_name) return true;
    return false;
}

// Whether `second` in the open folder `folder` finds the entry `first` names.
bool one_entry(FileOps& ops, int folder, const std::string& first, const std::string& second) {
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

LooseNames::LooseNames(std::size_t expected)
    : m_slots(std::bit_ceil(expected + expected / 2 + 2)) {}

std::size_t LooseNames::find(std::uint64_t hash) const {
    const std::size_t mask = m_slots.size() - 1;
    std::size_t at = static_cast<std::size_t>(hash) & mask;
    while (m_slots[at].hash != 0 && m_slots[at].hash != hash) at = (at + 1) & mask;
    return at;
}

std::vector<std::uint64_t> LooseNames::taken(std::uint64_t hash) const {
    hash = hash == 0 ? 1 : hash;
    const Slot& slot = m_slots[find(hash)];
    if (slot.hash == 0) return {};
    std::vector<std::uint64_t> out{slot.index};
    if (auto more = m_more.find(hash); more != m_more.end())
        out.insert(out.end(), more->second.begin(), more->second.end());
    return out;
}

void LooseNames::take(std::uint64_t hash, std::uint64_t index) {
    hash = hash == 0 ? 1 : hash;
    if (m_slots[find(hash)].hash == hash) {
        m_more[hash].push_back(index);
        return;
    }
    if (4 * (m_count + 1) > 3 * m_slots.size()) {
        // More paths than expected: a table twice the size, so a search
        // always ends on an empty slot.
        std::vector<Slot> old(2 * m_slots.size());
        old.swap(m_slots);
        for (const Slot& kept : old)
            if (kept.hash != 0) m_slots[find(kept.hash)] = kept;
    }
    m_slots[find(hash)] = Slot{hash, index};
    ++m_count;
}

void StraySweep::visit(std::string_view relative, const ReachedFolder& reached) {
    const bool first = m_visited.emplace(relative).second;
    // The folders this visit made, the reached one and those above it.
    std::string_view made = relative;
    for (std::size_t i = 1; i < reached.made; ++i) {
        const std::size_t slash = made.rfind('/');
        if (slash == std::string_view::npos) break;
        made = made.substr(0, slash);
        m_visited.emplace(made);
    }
    if (first && reached.made == 0) remove_stray_temp_files_in(reached.folder->get(), m_began);
}

Result<FolderTree> FolderTree::open(FileOps& ops, const std::filesystem::path& root) {
    int fd = ops.open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) {
        int err = errno;
        return io_error(err, err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io);
    }
    return FolderTree(ops, root, std::make_shared<const UniqueFd>(fd));
}

Result<ReachedFolder> FolderTree::step(int parent, const std::string& name,
                                       const std::filesystem::path& shown, MissingFolders missing,
                                       mode_t mode) {
    bool created = false;
    int fd = m_ops->openat(parent, name.c_str(), FOLDER_FLAGS, 0);
    if (fd < 0 && errno == ENOENT && missing == MissingFolders::Create) {
        // Made here, or by someone else a moment ago: either way it is opened
        // as found, link test included.
        if (::mkdirat(parent, name.c_str(), mode) == 0) {
            created = true;
        } else if (errno != EEXIST) {
            return io_error(errno);
        }
        fd = m_ops->openat(parent, name.c_str(), FOLDER_FLAGS, 0);
    }
    if (fd < 0) return folder_error(parent, name, shown, errno);
    return ReachedFolder{std::make_shared<const UniqueFd>(fd), created};
}

Result<ReachedFolder> FolderTree::reach(const std::filesystem::path& relative,
                                        MissingFolders missing, mode_t mode) {
    std::vector<std::string_view> names;
    for (const auto& part : relative) {
        const std::string& name = part.native();
        if (name.empty() || name == ".") continue;
        if (name == ".." || name == "/") return io_error(EINVAL, ErrorKind::InvalidInput);
        names.push_back(name);
    }
    // The root is always open; the path last reached stays open beside it.
    if (names.empty()) return ReachedFolder{m_root_fd, false};
    // How much of the last path reached this one shares.
    std::size_t depth = 0;
    while (depth < names.size() && depth < m_chain.size() && names[depth] == m_chain[depth].first)
        ++depth;
    m_chain.resize(depth);
    std::filesystem::path shown = m_root;
    for (std::size_t i = 0; i < depth; ++i) shown /= m_chain[i].first;
    if (depth < names.size()) TRY(reopen_last());
    std::size_t made = 0;
    for (std::size_t i = depth; i < names.size(); ++i) {
        std::string name(names[i]);
        shown /= name;
        const int parent = m_chain.empty() ? root_fd() : m_chain.back().second->get();
        auto next = step(parent, name, shown, missing, mode);
        if (!next) return std::move(next).error();
        made = next->created ? made + 1 : 0;
        m_chain.emplace_back(std::move(name), std::move(next->folder));
    }
    if (!m_chain.empty() && !m_chain.back().second) TRY(reopen_last());
    // Only the deepest folders stay open: a deep tree holds no more.
    for (std::size_t i = 0; i + MAX_OPEN_CHAIN < m_chain.size(); ++i) m_chain[i].second.reset();
    return ReachedFolder{m_chain.empty() ? m_root_fd : m_chain.back().second, made > 0, made};
}

Result<void> FolderTree::reopen_last() {
    if (m_chain.empty() || m_chain.back().second) return ok();
    // Every folder above a let-go one was let go too: walk down from the root.
    int parent = root_fd();
    SharedFolder held;
    std::filesystem::path shown = m_root;
    for (std::size_t i = 0; i < m_chain.size(); ++i) {
        shown /= m_chain[i].first;
        auto next = step(parent, m_chain[i].first, shown, MissingFolders::Fail, 0);
        if (!next) {
            m_chain.resize(i);
            return std::move(next).error();
        }
        held = std::move(next->folder);
        parent = held->get();
        if (i + MAX_OPEN_CHAIN >= m_chain.size()) m_chain[i].second = held;
    }
    return ok();
}

}  // namespace fv
