#include "engine/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <stop_token>

#include "engine/own_entries.hpp"
#include "util/file_ops.hpp"
#include "util/log.hpp"
#include "util/sys_error.hpp"
#include "util/utf8.hpp"

namespace fv::engine {
namespace {

constexpr std::string_view LOG_TARGET = "ferrovane_lib::backup";

// Folders along the current walk path keep their descriptor open so that
// children are opened relative to them (no path-length limit, no races with
// renamed parents). Deeper than this, children are opened by full path, so a
// very deep tree cannot exhaust the process's descriptors.
constexpr std::size_t MAX_OPEN_FOLDERS = 64;

enum class EntryType : std::uint8_t { File, Folder, Other };

// Whether a file at the top of a backup folder is the backup's own: its
// manifest or a save of it. A file in place of the versions folder holds no
// versions.
bool is_own_root_file(std::string_view name) {
    const OwnEntry own = own_entry_named(name);
    return own == OwnEntry::Manifest || own == OwnEntry::ManifestSave;
}

// One folder being walked: its listing, read whole when the folder is
// entered, and how far the walk has got through it.
struct Frame {
    UniqueFd fd;
    std::string names;                                         // NUL-separated names of the listing
    std::vector<std::pair<std::uint32_t, EntryType>> entries;  // offset into `names`
    std::size_t next = 0;
    std::size_t prefix_length = 0;  // length of the relative prefix ("a/b/") of this folder

    void clear() {
        fd.reset();
        names.clear();
        entries.clear();
        next = 0;
    }
};

EntryType type_from_mode(mode_t mode) {
    if (S_ISREG(mode)) return EntryType::File;
    if (S_ISDIR(mode)) return EntryType::Folder;
    return EntryType::Other;
}

// Lists `fd` into `frame`; returns 0 or the errno of a failed read (the
// entries read before it are kept).
int read_listing(int fd, Frame& frame) {
    alignas(struct dirent64) std::array<char, 32 * 1024> buffer;
    while (true) {
        const ssize_t got =
            retry_on_eintr([&] { return ::getdents64(fd, buffer.data(), buffer.size()); });
        if (got == 0) return 0;
        if (got < 0) return errno;
        for (ssize_t offset = 0; offset < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + offset);
            offset += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            EntryType type = EntryType::Other;
            switch (entry->d_type) {
                case DT_REG:
                    type = EntryType::File;
                    break;
                case DT_DIR:
                    type = EntryType::Folder;
                    break;
                case DT_UNKNOWN: {
                    // Some file systems do not report types in listings.
                    struct stat st {};
                    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
                    type = type_from_mode(st.st_mode);
                    break;
                }
                default:
                    break;  // links, pipes, sockets, devices
            }
            if (type == EntryType::Other) continue;
            frame.entries.emplace_back(static_cast<std::uint32_t>(frame.names.size()), type);
            frame.names.append(name);
            frame.names.push_back('\0');
        }
    }
}

// The stem as a path library gives it: the name up to its last ".", or the
// whole name when it has no "." or its only "." leads.
std::string_view file_stem(std::string_view name) {
    if (name == "..") return name;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

class Walker {
public:
    Walker(std::stop_token stop, const std::filesystem::path& source,
           const ExclusionMatcher& matcher, const ScanOptions& options, SourceScan& out)
        : m_stop(std::move(stop)), m_matcher(matcher), m_options(options), m_out(out) {
        m_base = source.native();
        if (m_base.empty() || m_base.back() != '/') m_base.push_back('/');
        m_full = m_base;
        if (options.skip_folder) {
            struct stat st {};
            if (::stat(options.skip_folder->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                m_skip_dev = st.st_dev;
                m_skip_ino = st.st_ino;
                m_has_skip = true;
            }
        }
    }

    void run(const std::filesystem::path& source) {
        // The source itself may be a link to a folder: follow it.
        UniqueFd root(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root.valid()) {
            const int err = errno;
            // A missing source (or one that is neither file nor folder) is an
            // empty source; the run checks for it before scanning.
            if (err != ENOENT && err != ENOTDIR)
                m_out.unreadable_folders.push_back({source, errno_text(err)});
            return;
        }
        Frame& frame = push_frame();
        frame.prefix_length = 0;
        if (const int err = read_listing(root.get(), frame); err != 0)
            m_out.unreadable_folders.push_back({source, errno_text(err)});
        frame.fd = std::move(root);
        walk();
    }

private:
    Frame& push_frame() {
        if (m_depth == m_frames.size()) m_frames.emplace_back();
        Frame& frame = m_frames[m_depth++];
        frame.clear();
        return frame;
    }

    void walk() {
        while (m_depth > 0) {
            // One atomic load per entry: cheap next to the system calls.
            if (m_stop.stop_requested()) {
                m_out.cancelled = true;
                return;
            }
            Frame& frame = m_frames[m_depth - 1];
            if (frame.next == frame.entries.size()) {
                frame.clear();
                --m_depth;
                continue;
            }
            const auto [offset, type] = frame.entries[frame.next++];
            m_relative.resize(frame.prefix_length);
            const char* name_ptr = frame.names.data() + offset;
            const std::string_view name(name_ptr);
            if (type == EntryType::File) {
                add_file(name);
            } else {
                enter_folder(frame, name_ptr, name);
            }
        }
    }

    void add_file(std::string_view name) {
        const std::size_t prefix_length = m_relative.size();
        m_relative.append(name);
        // Every folder above was tested by its name when it was entered, so a
        // file needs the whole-path test and its own name only.
        if (m_matcher.matches(m_relative) || (prefix_length != 0 && m_matcher.matches(name))) {
            m_out.left_out_any = true;
            return;
        }
        if (m_options.skip_backup_entries &&
            (is_temp_file_name(name) || (prefix_length == 0 && is_own_root_file(name)))) {
            m_out.left_out_any = true;
            return;
        }
        if (m_options.skip_reserved_names && is_reserved_name(name)) {
            m_out.left_out_any = true;
            if (log_enabled(LogLevel::Debug, LOG_TARGET))
                log(LogLevel::Debug, LOG_TARGET, "Skipping Windows reserved filename",
                    {{"path", quoted(to_utf8_lossy(m_base + m_relative))}});
            return;
        }
        // The full path is the source's, then the relative path: the list
        // keeps one text for both.
        m_full.resize(m_base.size());
        m_full.append(m_relative);
        m_out.files.add(m_full, m_base.size());
    }

    void enter_folder(Frame& parent, const char* name_ptr, std::string_view name) {
        // Everything below an excluded folder would be excluded by this same
        // component, so the folder is not entered at all.
        if (m_matcher.matches(name)) {
            m_out.left_out_any = true;
            return;
        }
        // A backup's kept versions are never listed: a large tree, and none
        // of it is a copy.
        if (m_options.skip_backup_entries && m_relative.empty() &&
            own_entry_named(name) == OwnEntry::Versions) {
            m_out.left_out_any = true;
            return;
        }

        const bool parent_open = parent.fd.valid();
        std::string full_path;
        if (!parent_open) full_path = m_base + m_relative + std::string(name);
        const int parent_fd = parent_open ? parent.fd.get() : AT_FDCWD;
        const char* open_name = parent_open ? name_ptr : full_path.c_str();

        const int raw =
            m_options.open_folder
                ? m_options.open_folder(parent_fd, open_name)
                : ::openat(parent_fd, open_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        UniqueFd fd(raw);
        if (!fd.valid()) {
            const int err = errno;
            // Gone since the listing, or replaced by a link: nothing to back up.
            if (err == ENOENT || err == ENOTDIR || err == ELOOP) return;
            report_unreadable(name, err);
            return;
        }
        if (m_has_skip) {
            struct stat st {};
            if (::fstat(fd.get(), &st) == 0 && st.st_dev == m_skip_dev && st.st_ino == m_skip_ino) {
                m_out.left_out_any = true;
                return;
            }
        }

        m_relative.append(name);
        m_relative.push_back('/');
        Frame& frame = push_frame();
        frame.prefix_length = m_relative.size();
        if (const int err = read_listing(fd.get(), frame); err != 0) {
            m_relative.pop_back();
            report_unreadable_current(err);
            m_relative.push_back('/');
        }
        if (m_depth <= MAX_OPEN_FOLDERS) frame.fd = std::move(fd);
    }

    void report_unreadable(std::string_view name, int err) {
        m_out.unreadable_folders.push_back(
            {std::filesystem::path(m_base + m_relative + std::string(name)), errno_text(err)});
    }

    // For the folder whose relative path (without trailing "/") is m_relative.
    void report_unreadable_current(int err) {
        m_out.unreadable_folders.push_back(
            {std::filesystem::path(m_base + m_relative), errno_text(err)});
    }

    std::stop_token m_stop;
    const ExclusionMatcher& m_matcher;
    const ScanOptions& m_options;
    SourceScan& m_out;
    std::string m_base;          // source path with a trailing "/"
    std::string m_relative;      // relative path of the entry being handled
    std::string m_full;          // m_base, then a file's relative path
    std::deque<Frame> m_frames;  // a deque: frames never move while the walk holds one
    std::size_t m_depth = 0;
    bool m_has_skip = false;
    dev_t m_skip_dev = 0;
    ino_t m_skip_ino = 0;
};

}  // namespace

const char* SourceList::append(std::string_view text) {
    if (m_blocks.empty() || m_block_size - m_block_used < text.size() + 1) {
        m_block_size = std::max(BLOCK_BYTES, text.size() + 1);
        m_blocks.push_back(std::make_unique_for_overwrite<char[]>(m_block_size));
        m_block_used = 0;
    }
    char* at = m_blocks.back().get() + m_block_used;
    std::memcpy(at, text.data(), text.size());
    at[text.size()] = '\0';
    m_block_used += text.size() + 1;
    return at;
}

void SourceList::add(std::string_view full_path, std::string_view relative_path) {
    const char* full = append(full_path);
    const char* relative = append(relative_path);
    m_items.push_back({full, relative, static_cast<std::uint32_t>(full_path.size()),
                       static_cast<std::uint32_t>(relative_path.size())});
}

void SourceList::add(std::string_view full_path, std::size_t relative_from) {
    const char* full = append(full_path);
    m_items.push_back({full, full + relative_from, static_cast<std::uint32_t>(full_path.size()),
                       static_cast<std::uint32_t>(full_path.size() - relative_from)});
}

void SourceList::set_full_path(std::size_t index, std::string_view full_path) {
    m_items[index].full = append(full_path);
    m_items[index].full_length = static_cast<std::uint32_t>(full_path.size());
}

bool is_reserved_name(std::string_view file_name) {
    const std::string_view stem = file_stem(file_name);
    if (stem.size() != 3 && stem.size() != 4) return false;
    char upper[4] = {};
    for (std::size_t i = 0; i < stem.size(); ++i) {
        const char c = stem[i];
        upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    const std::string_view s(upper, stem.size());
    if (s == "CON" || s == "PRN" || s == "AUX" || s == "NUL") return true;
    if (s.size() == 4 && (s.starts_with("COM") || s.starts_with("LPT")) && s[3] >= '1' &&
        s[3] <= '9')
        return true;
    return false;
}

SourceScan collect_source_files(std::stop_token stop, const std::filesystem::path& source,
                                const ExclusionMatcher& matcher, const ScanOptions& options) {
    SourceScan out;
    struct stat st {};
    if (::stat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        const std::string name = source.filename().native();
        out.files.add(source.native(), name.empty() ? std::string("file") : to_utf8_lossy(name));
        return out;
    }
    Walker walker(std::move(stop), source, matcher, options, out);
    walker.run(source);
    return out;
}

}  // namespace fv::engine
