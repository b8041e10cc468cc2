// Source scan: walks a job's source into the ordered list of files that a
// run or an estimate works on, leaving out excluded and reserved names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/exclusion.hpp"
#include "util/index_iterator.hpp"

namespace fv::engine {

// One file of a source scan, as views into the list that holds it: valid as
// long as the list lives.
struct SourceFile {
    // The source path as configured joined with the file's place below it.
    // A NUL follows it in the list, so c_path() is a C string.
    std::string_view full_path;
    // The file's place below the source ("/" between components); its key in
    // the manifest and its place below the destination root. Raw bytes, not
    // necessarily UTF-8.
    std::string_view relative_path;

    const char* c_path() const { return full_path.data(); }
    // The last component of the relative path.
    std::string_view name() const {
        const std::size_t slash = relative_path.rfind('/');
        return slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
    }
    // The relative path of the folder that holds the file (empty at the top).
    std::string_view folder() const {
        const std::size_t slash = relative_path.rfind('/');
        return slash == std::string_view::npos ? std::string_view()
                                               : relative_path.substr(0, slash);
    }
};

// The files of a scan in walk order. Their paths lie one after another in a
// few large blocks, and the relative path of a file found below a folder
// source is the end of its full path, stored once: a list of many files
// allocates a block now and then instead of several paths per file, and a
// path never moves once added.
class SourceList {
public:
    using Iterator = IndexIterator<SourceList, SourceFile>;

    std::size_t size() const { return m_items.size(); }
    bool empty() const { return m_items.empty(); }
    SourceFile operator[](std::size_t index) const {
        const Item& item = m_items[index];
        return {std::string_view(item.full, item.full_length),
                std::string_view(item.relative, item.relative_length)};
    }
    SourceFile front() const { return (*this)[0]; }
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, m_items.size()}; }

    // Appends a file.
    void add(std::string_view full_path, std::string_view relative_path);
    // Appends a file whose relative path is the end of `full_path`, from
    // `relative_from` on.
    void add(std::string_view full_path, std::size_t relative_from);
    // The file at `index` is read from `full_path` instead; its relative
    // path stays.
    void set_full_path(std::size_t index, std::string_view full_path);

private:
    struct Item {
        const char* full;  // in one of m_blocks, followed by a NUL
        const char* relative;
        std::uint32_t full_length;
        std::uint32_t relative_length;
    };
    static constexpr std::size_t BLOCK_BYTES = 1 << 20;

    // Copies `text` and a NUL into the last block (a new one when it has no
    // room); where the copy starts.
    const char* append(std::string_view text);

    std::vector<std::unique_ptr<char[]>> m_blocks;
    std::size_t m_block_used = 0;  // bytes used of the last block
    std::size_t m_block_size = 0;  // bytes of the last block
    std::vector<Item> m_items;
};

// A folder the walk could not list; the run reports it, since its files are
// missing from the backup.
struct UnreadableFolder {
    std::filesystem::path path;
    std::string error;
};

struct SourceScan {
    SourceList files;  // in the order the walk met them
    std::vector<UnreadableFolder> unreadable_folders;
    // The walk stopped on request; both lists hold only what came before.
    bool cancelled = false;
    // A pattern, the reserved-name rule or the skipped folder left out a file
    // or folder; without any, `files` is every regular file of the walk.
    bool left_out_any = false;
};

struct ScanOptions {
    // A folder that is never entered wherever it lies below the source: the
    // job's own destination, so a run does not copy earlier backups into the
    // next one. Compared by identity (device and inode), so links and
    // spellings of the path do not matter.
    std::optional<std::filesystem::path> skip_folder;

    // Leave out names that removable drives formatted for other systems
    // cannot hold (is_reserved_name). The ransomware screen looks at every
    // file, and a restore writes back every file of the backup folder: both
    // turn this off.
    bool skip_reserved_names = true;

    // The folder walked is a backup folder of ours (a restore reads one):
    // leave out the backup's own entries (own_entries.hpp): copies being
    // written (is_temp_file_name) in any folder, and at the top the
    // manifest, the saves of it that killed runs left and the versions
    // folder, which is not entered. Anywhere else, and in a source, such
    // names are the user's files like any other.
    bool skip_backup_entries = false;

    // Opens a folder met during the walk the way openat(2) with
    // O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC does; -1 with errno set
    // on failure. Tests inject faults here; empty means openat itself.
    std::function<int(int parent_fd, const char* name)> open_folder;
};

// Walks `source` depth first, entries in the order the file system lists
// them, and returns its regular files that no pattern excludes (applied to
// the path below the source and its components, never to the source path
// itself) and whose names are not reserved (and, where asked, that are not
// a backup folder's own entries; a destination inside the source is kept
// out by `skip_folder`, its own entries with it). Symbolic links below the source
// are neither followed nor listed; a source that is itself a link is
// followed. A folder excluded by its name is not entered at all. A source
// that is a regular file gives that one file, named by its file name, with
// neither exclusions nor the reserved-name rule applied.
//
// Never fails: a missing source gives an empty scan; folders that cannot be
// listed are returned in `unreadable_folders`; entries that vanish meanwhile
// are left out. A stop request is seen between entries and ends the walk
// with `cancelled` set. Blocking; runs on the caller's thread.
SourceScan collect_source_files(std::stop_token stop, const std::filesystem::path& source,
                                const ExclusionMatcher& matcher, const ScanOptions& options = {});

// Names that removable drives formatted for other systems cannot hold
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9, judged by the stem, case-insensitive).
bool is_reserved_name(std::string_view file_name);

}  // namespace fv::engine
