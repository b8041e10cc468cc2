#include "engine/own_entries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "engine/manifest.hpp"
#include "engine/versioning.hpp"
#include "util/loose_names.hpp"
#include "util/utf8.hpp"

namespace fv::engine {
namespace {

std::string_view own_name(OwnEntry own) {
    return own == OwnEntry::Versions ? VERSIONS_FOLDER_NAME : MANIFEST_FILE_NAME;
}

// Makes the own entry `own` in the open folder `root` where nothing bears
// its name yet; whatever is there is left alone, and a failure leaves it
// missing (the drive then cannot answer, and nothing there can be
// overwritten yet).
void make_if_missing(FileOps& ops, int root, OwnEntry own) {
    const std::string name(own_name(own));
    struct stat st {};
    if (::fstatat(root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return;
    if (own == OwnEntry::Versions) {
        (void)::mkdirat(root, name.c_str(), 0777);
        return;
    }
    // Never in place of a manifest another run saves meanwhile: the empty
    // one only takes a free name.
    auto file = TempFile::create_in(ops, root, 0666);
    if (!file || !write_all(ops, file->fd(), "{}")) return;
    (void)file->commit_new_at(root, name.c_str());
}

}  // namespace

OwnEntry own_entry_named(std::string_view relative) {
    const std::size_t slash = relative.find('/');
    if (relative.substr(0, slash) == VERSIONS_FOLDER_NAME) return OwnEntry::Versions;
    if (slash != std::string_view::npos) return OwnEntry::None;
    if (relative == MANIFEST_FILE_NAME) return OwnEntry::Manifest;
    if (is_temp_file_name_of(relative, MANIFEST_FILE_NAME)) return OwnEntry::ManifestSave;
    return OwnEntry::None;
}

OwnEntries::OwnEntries(FileOps& ops, int root)
    : m_ops(ops),
      m_root(root),
      m_manifest_hash(loose_name_hash(MANIFEST_FILE_NAME)),
      m_versions_hash(loose_name_hash(VERSIONS_FOLDER_NAME)) {}

OwnEntry OwnEntries::lands_on(std::string_view target) {
    // Every own name begins with a dot, which no case mapping changes: the
    // first byte rules out nearly every file.
    if (!target.starts_with('.')) return OwnEntry::None;
    if (const OwnEntry own = own_entry_named(target); own != OwnEntry::None) return own;
    // A name that is a save's but for case is not asked about: a save takes
    // a fresh name, never one that is taken, and the sweep removes only the
    // names of exactly a save's form.
    const std::string_view name = target.substr(0, target.find('/'));
    const std::uint64_t hash = loose_name_hash(name);
    if (hash == m_versions_hash && drive_meets(name, OwnEntry::Versions)) return OwnEntry::Versions;
    if (name.size() == target.size() && hash == m_manifest_hash &&
        drive_meets(name, OwnEntry::Manifest))
        return OwnEntry::Manifest;
    return OwnEntry::None;
}

bool OwnEntries::drive_meets(std::string_view name, OwnEntry own) {
    const auto [asked, fresh] = m_asked.try_emplace(std::string(name), false);
    if (fresh) {
        make_if_missing(m_ops, m_root, own);
        asked->second = names_meet(m_ops, m_root, own_name(own), name);
    }
    return asked->second;
}

void remove_leftover_manifest_saves(int root, WallTime run_began) {
    FolderListing listing = list_folder(root);
    if (!listing) return;
    std::vector<std::string> leftovers;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name(entry->d_name);
        if (own_entry_named(name) == OwnEntry::ManifestSave) leftovers.emplace_back(name);
    }
    for (const std::string& name : leftovers) {
        struct stat st {};
        if (::fstatat(root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            left_before(st, run_began))
            (void)::unlinkat(root, name.c_str(), 0);
    }
}

std::string temporary_name_refused_message(const std::filesystem::path& target) {
    return "Refusing to write " + path_to_text(target) +
           ": the backup removes files of this name as leftover temporary files";
}

std::string own_entry_refused_message(const std::filesystem::path& target, OwnEntry own) {
    switch (own) {
        case OwnEntry::Manifest:
            return "Refusing to write " + path_to_text(target) +
                   ": the backup keeps its manifest under this name";
        case OwnEntry::Versions:
            return "Refusing to write " + path_to_text(target) +
                   ": the backup keeps earlier versions of its copies in this folder";
        case OwnEntry::ManifestSave:
        case OwnEntry::None:
            break;
    }
    return temporary_name_refused_message(target);
}

}  // namespace fv::engine
