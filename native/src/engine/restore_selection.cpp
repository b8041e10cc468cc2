#include "engine/restore_selection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "engine/encryption.hpp"
#include "engine/manifest.hpp"
#include "engine/restore.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace fv::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAGIC_SIZE = 4;
static_assert(ENCRYPTED_MAGIC.size() == MAGIC_SIZE);

// The frame magic number as it lies in a file: little-endian.
constexpr std::array<char, MAGIC_SIZE> ZSTD_FRAME_MAGIC = {
    static_cast<char>(ZSTD_MAGICNUMBER & 0xFF), static_cast<char>((ZSTD_MAGICNUMBER >> 8) & 0xFF),
    static_cast<char>((ZSTD_MAGICNUMBER >> 16) & 0xFF),
    static_cast<char>((ZSTD_MAGICNUMBER >> 24) & 0xFF)};

// The first bytes of the file open at `fd`; nothing when it holds fewer.
std::optional<std::array<char, MAGIC_SIZE>> first_bytes(int fd) {
    std::array<char, MAGIC_SIZE> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n =
            ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

// When a copy was written, to the nanosecond (the Unix epoch when that
// cannot be read).
using WrittenAt = std::pair<time_t, long>;

WrittenAt written_at(const BackupFile& file) {
    struct stat st {};
    if (::lstat(file.full_path.c_str(), &st) != 0) st.st_mtim = {};
    return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// What the manifest says of the last copy of a name, for copies written at
// the same time (whole-second drives; two runs within one second): a run
// records a hash only for a copy it wrote plain. Read on the first question.
class LastCopyRecord {
public:
    explicit LastCopyRecord(const fs::path& backup_folder) : m_folder(backup_folder) {}

    // True: the plain copy was written last; false: a processed one;
    // nothing when the manifest has no entry (or none to read).
    std::optional<bool> plain_written_last(const fs::path& restored) {
        // A run records no hash under a name that is not UTF-8 (its key is
        // lossy), so there a missing hash says nothing.
        if (!is_valid_utf8(restored.native())) return std::nullopt;
        if (!m_manifest) m_manifest = load_manifest(m_folder);
        const auto entry = m_manifest->find(manifest_key(restored.native()));
        if (!entry) return std::nullopt;
        return entry->has_blake3();
    }

private:
    fs::path m_folder;
    std::optional<Manifest> m_manifest;
};

}  // namespace

CopyKind claimed_copy_kind(const fs::path& path) {
    const fs::path name = path.filename();
    // get_original_filename strips ".enc" and then ".zst", four bytes each;
    // how many went says which were there.
    const std::size_t stripped = name.native().size() - get_original_filename(name).native().size();
    if (stripped == 0) return {};
    if (stripped == 8) return {true, true};
    return {name.native().ends_with(".enc"), name.native().ends_with(".zst")};
}

CopyKind judge_copy(std::string_view name, int fd) {
    const CopyKind claimed = claimed_copy_kind(fs::path(name));
    if (!claimed.processed()) return {};
    const auto bytes = first_bytes(fd);
    if (!bytes) return {};
    const std::string_view first(bytes->data(), bytes->size());
    if (claimed.encrypted) return first == ENCRYPTED_MAGIC ? claimed : CopyKind{};
    return first == std::string_view(ZSTD_FRAME_MAGIC.data(), ZSTD_FRAME_MAGIC.size()) ? claimed
                                                                                       : CopyKind{};
}

CopyKind judge_copy(const fs::path& path) {
    if (!claimed_copy_kind(path).processed()) return {};
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return {};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return judge_copy(path.filename().native(), fd.get());
}

void judge_copies(std::stop_token stop, std::vector<BackupFile>& files) {
    for (BackupFile& file : files) {
        if (stop.stop_requested()) return;
        file.kind = judge_copy(file.full_path);
    }
}

fs::path restored_relative_path(const BackupFile& file) {
    return file.kind.processed() ? get_original_filename(file.relative_path) : file.relative_path;
}

void mark_superseded_copies(std::vector<BackupFile>& files, const fs::path& backup_folder) {
    struct Newest {
        std::size_t index;
        std::optional<WrittenAt> written;  // read once a second copy turns up
    };
    std::unordered_map<std::string, Newest> newest;  // restored name -> its copy
    newest.reserve(files.size());
    LastCopyRecord record(backup_folder);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const fs::path restored = restored_relative_path(files[i]);
        auto [it, first] = newest.try_emplace(restored.native(), Newest{i, std::nullopt});
        if (first) continue;
        Newest& kept = it->second;
        const BackupFile& candidate = files[i];
        const BackupFile& before = files[kept.index];
        if (!kept.written) kept.written = written_at(before);
        const WrittenAt written = written_at(candidate);

        // Later written wins. On a tie of a plain and a processed copy the
        // manifest tells which a run wrote last; otherwise, which coarse
        // times allow, the name decides, the last winning: of x, x.enc,
        // x.zst and x.zst.enc that is the most processed kind, the one a
        // run with compression (and encryption) on writes.
        bool later = written > *kept.written;
        if (written == *kept.written) {
            std::optional<bool> plain_last;
            if (candidate.kind.processed() != before.kind.processed())
                plain_last = record.plain_written_last(restored);
            later = plain_last ? *plain_last != candidate.kind.processed()
                               : candidate.relative_path.native() > before.relative_path.native();
        }
        files[later ? kept.index : i].superseded = true;
        if (later) kept = Newest{i, written};
    }
}

}  // namespace fv::engine
