#include "engine/copy.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
// For ZSTD_initStaticCCtx: the compression context lives in memory of our
// own.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "engine/encryption.hpp"
#include "engine/trailing_hasher.hpp"
#include "engine/verification.hpp"

#include "util/log.hpp"
#include "util/sys_error.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace fv::engine {
namespace {

constexpr std::string_view LOG_TARGET = "ferrovane_lib::backup";

// Orders modification times at full precision.
bool later_than(const struct timespec& a, const struct timespec& b) {
    if (a.tv_sec != b.tv_sec) return a.tv_sec > b.tv_sec;
    return a.tv_nsec > b.tv_nsec;
}

constexpr std::array<std::string_view, 19> COMPRESSED_EXTENSIONS = {
    "gz",  "7z",  "xz",  "br",  "jpg", "png", "gif",  "mp4",  "mkv", "avi",
    "mp3", "zip", "rar", "zst", "bz2", "lz4", "jpeg", "webp", "flac"};

constexpr int ZSTD_LEVEL = 5;
constexpr std::size_t IO_PIECE = 1 << 20;
// Short kernel-copy pieces let the trailing hasher start early and leave it
// little to catch up on after the last piece; longer ones measured no faster.
constexpr std::size_t KERNEL_COPY_PIECE = 256 << 10;
// From this size a plain copy within one file system hashes on a second
// thread while the kernel copies; below it handing the work over costs more
// than it saves.
constexpr std::uint64_t PARALLEL_HASH_MIN = 64 << 10;

// A copying thread's buffers and compression tables are mapped from the
// system rather than taken from the heap. The heap maps a block of its own
// only above a threshold that grows to the largest mapped block it has
// freed; past that, blocks of megabytes come from per-thread arenas that
// keep them once freed, and a long-running program's peak memory would grow
// run after run. A mapping is also only as resident as the pages used: a
// run over small files touches the first pages of its buffers only.
void* map_bytes(std::size_t size) {
    void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return at == MAP_FAILED ? nullptr : at;
}

// A fixed buffer mapped for one thread, once it is first needed.
class MappedBuffer {
public:
    MappedBuffer() = default;
    ~MappedBuffer() {
        if (m_data) ::munmap(m_data, m_size);
    }
    MappedBuffer(const MappedBuffer&) = delete;
    MappedBuffer& operator=(const MappedBuffer&) = delete;

    // Maps `size` bytes; false when the system has no memory for them.
    bool map(std::size_t size) {
        m_data = static_cast<std::byte*>(map_bytes(size));
        m_size = m_data ? size : 0;
        return m_data != nullptr;
    }
    bool mapped() const { return m_data != nullptr; }

    std::byte* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    std::byte* begin() const { return m_data; }
    std::byte* end() const { return m_data + m_size; }

private:
    std::byte* m_data = nullptr;
    std::size_t m_size = 0;
};

// Buffers and the compression context live as long as the thread, so a run
// over thousands of small files does not allocate them per file. Only the
// copying thread touches its own.
struct CopyScratch {
    MappedBuffer in;
    // Room for one buffer's whole frame, and for the streaming encoder's.
    MappedBuffer out;
    // The compression context lives in a fixed block sized for level 5 at
    // any input size, made once: a context of zstd's own would size its
    // tables to each input and, over files of changing sizes, free and take
    // them again and again.
    MappedBuffer cctx_space;
    ZSTD_CCtx* cctx = nullptr;  // in cctx_space
};

// The calling thread's scratch, its buffers mapped on the thread's first
// use (the compression context's on its first compressed copy): an error
// when the system has no memory for them.
Result<CopyScratch*> scratch(bool compressing = false) {
    thread_local CopyScratch s;
    auto no_memory = [] {
        return Error{"Failed to allocate copy buffers: " + errno_text(ENOMEM), ErrorKind::Io,
                     ENOMEM};
    };
    if (!s.out.mapped()) {
        if (!s.in.mapped() && !s.in.map(IO_PIECE)) return no_memory();
        if (!s.out.map(std::max(ZSTD_compressBound(IO_PIECE), ZSTD_CStreamOutSize())))
            return no_memory();
    }
    if (compressing && !s.cctx) {
        if (!s.cctx_space.mapped() && !s.cctx_space.map(ZSTD_estimateCStreamSize(ZSTD_LEVEL)))
            return no_memory();
        s.cctx = ZSTD_initStaticCCtx(s.cctx_space.data(), s.cctx_space.size());
        if (!s.cctx) return no_memory();
    }
    return &s;
}

bool is_locking_errno(int err) {
    return err == EACCES || err == EPERM || err == EBUSY;
}

// A failure of the run: anything on the destination side, and whatever
// cannot be pinned on the source. Never Locked or NotFound, which the run
// books differently.
Error copy_failure(std::string message, int error_number = 0) {
    return Error{std::move(message), ErrorKind::Io, error_number};
}

// A failed open or read of the source, with its text already prefixed: Locked
// when access was refused, NotFound when the source is gone, else a failure.
Error source_failure(Error error, const char* source) {
    if (error.kind == ErrorKind::Cancelled) return error;
    if (is_locking_errno(error.error_number)) {
        error.kind = ErrorKind::Locked;
        return error;
    }
    struct stat st {};
    error.kind = error.error_number == ENOENT || ::stat(source, &st) != 0 ? ErrorKind::NotFound
                                                                          : ErrorKind::Io;
    return error;
}

// A destination-side error with its text prefixed, booked as a failure.
Error destination_failure(const Error& error, std::string_view prefix) {
    if (error.kind == ErrorKind::Cancelled) return error;
    return copy_failure(std::string(prefix) + error.message, error.error_number);
}

// A staged copy and where it goes: `target` is its name in `folder`.
struct Staged {
    TempFile file;
    int folder;
    std::filesystem::path target;
    bool replaces = false;  // a file was seen at the target
};

// Renames the staged file over its target, unless an earlier file of the run
// was copied there (refused, with nothing committed). The copy gets the
// permission bits `mode` (when the umask took some away at creation); a drive
// that cannot store them (FAT, exFAT) still gets the copy. A failure of the
// destination carries `prefix`.
Result<void> commit_staged(Staged& staged, CopyRegistry& registry, std::uint64_t turn, mode_t mode,
                           std::string_view prefix) {
    struct stat st {};
    if (::fstat(staged.file.fd(), &st) != 0) return destination_failure(io_error(errno), prefix);
    if ((st.st_mode & 07777) != mode) (void)::fchmod(staged.file.fd(), mode);
    const std::string name = staged.target.filename().native();
    auto taken = registry.take(staged.folder, name.c_str(), st.st_dev, st.st_ino, turn, staged.file,
                               staged.replaces);
    if (!taken) return destination_failure(taken.error(), prefix);
    if (!*taken) return copy_failure(overwrite_refused_message(staged.target));
    return ok();
}

// The size and whole-second modification time a manifest keeps of a source.
std::optional<ManifestEntry> meta_of(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return ManifestEntry{static_cast<std::uint64_t>(st.st_size),
                         static_cast<std::uint64_t>(st.st_mtim.tv_sec), std::nullopt};
}

// The text of a copy refused because its source kept changing under it.
constexpr std::string_view SOURCE_CHANGED = "file changed during copy";

// Whether the open source was written to (its size or modification time
// moved) since `before` was taken: a copy made meanwhile mixes old and new
// bytes, and its hash would vouch for a file that never existed.
bool source_changed(int fd, const struct stat& before) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return true;
    return now.st_size != before.st_size || now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
           now.st_mtim.tv_nsec != before.st_mtim.tv_nsec;
}

Error source_changed_error() {
    return make_error(std::string(SOURCE_CHANGED), ErrorKind::Other);
}

bool is_source_changed(const Error& error) {
    return error.kind == ErrorKind::Other && error.message == SOURCE_CHANGED;
}

// Whether copy_file_range refused the pair of files as such (another file
// system, a kernel or file system without it), so the copy goes on with
// read and write from where it stands.
bool kernel_copy_unsupported(int err) {
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF;
}

// Plain copy. The hash is always of the bytes written: within one file
// system the kernel copies a piece and the piece is read back from the copy
// (still in the page cache) for hashing; elsewhere one read-write pass feeds
// the hasher with the same bytes it writes.
Result<CopiedFile> copy_plain(const std::stop_token& stop, FileOps& ops, int in_fd,
                              const struct stat& src_st, const char* source, int folder,
                              const std::filesystem::path& target, bool replaces,
                              std::string_view prefix, CopyRegistry& registry, std::uint64_t turn) {
    auto prefixed = [&](std::string_view text) { return std::string(prefix) + std::string(text); };
    auto temp = TempFile::create_in(ops, folder, src_st.st_mode & 0777);
    if (!temp) return destination_failure(temp.error(), prefix);
    Staged staged{std::move(*temp), folder, target, replaces};
    const int out_fd = staged.file.fd();
    auto buf = std::span(TRY(scratch())->in).first(HASH_PIECE);
    Blake3Hasher hasher;
    std::optional<TrailingJob> trailing;
    std::uint64_t copied = 0;
    const auto size = static_cast<std::uint64_t>(src_st.st_size);
    // A small file is one read and one write, hashed from the buffer: fewer
    // system calls than a kernel copy and the read-back of what it wrote.
    bool kernel_copy = size >= PARALLEL_HASH_MIN;
    for (;;) {
        if (stop.stop_requested()) return cancelled_error();
        if (kernel_copy) {
            ssize_t n = retry_on_eintr(
                [&] { return ops.copy_file_range(in_fd, out_fd, KERNEL_COPY_PIECE); });
            if (n < 0) {
                int err = errno;
                if (kernel_copy_unsupported(err) && copied == 0) {
                    kernel_copy = false;
                    continue;
                }
                // Which side failed is unknown here; never book it as locked.
                return copy_failure(prefixed(errno_text(err)), err);
            }
            if (n == 0) break;
            if (!trailing && copied == 0 &&
                static_cast<std::uint64_t>(src_st.st_size) >= PARALLEL_HASH_MIN)
                trailing.emplace(out_fd);
            if (trailing) {
                copied += static_cast<std::uint64_t>(n);
                trailing->publish(copied);
                continue;
            }
            // Read back what was just written (still in the page cache) and hash it.
            auto left = static_cast<std::uint64_t>(n);
            while (left > 0) {
                auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
                ssize_t got = retry_on_eintr(
                    [&] { return ::pread(out_fd, buf.data(), piece, static_cast<off_t>(copied)); });
                if (got <= 0) {
                    int err = got < 0 ? errno : EIO;
                    return copy_failure(prefixed(errno_text(err)), err);
                }
                hasher.update(buf.first(static_cast<std::size_t>(got)));
                copied += static_cast<std::uint64_t>(got);
                left -= static_cast<std::uint64_t>(got);
            }
            continue;
        }
        // Reading stops at the size the file had when opened, which saves
        // the read that would find its end; a file that grew meanwhile is
        // caught by the change test below.
        if (!kernel_copy && copied == size && copied > 0) break;
        auto n = read_some(ops, in_fd, buf);
        if (!n) return source_failure(n.error().prefixed(prefix), source);
        if (*n == 0) break;
        auto piece = std::span<const std::byte>(buf).first(*n);
        hasher.update(piece);
        if (auto w = write_all(ops, out_fd, piece); !w)
            return destination_failure(w.error(), prefix);
        copied += *n;
    }
    std::string hash;
    if (trailing) {
        auto finished = trailing->finish();
        if (auto* err = std::get_if<int>(&finished))
            return copy_failure(prefixed(errno_text(*err)), *err);
        hash = std::get<std::string>(std::move(finished));
    } else {
        hash = hasher.finalize_hex();
    }
    if (source_changed(in_fd, src_st)) return source_changed_error();
    TRY(commit_staged(staged, registry, turn, src_st.st_mode & 07777, prefix));
    return CopiedFile{copied, std::move(hash), target, meta_of(src_st)};
}

// One zstd frame at level 5 into `out_fd`. A file that fits one buffer is
// read up to the `size` it had when opened (one read, and none to find its
// end; a file that grew or shrank meanwhile is caught by the change test
// after the copy) and compressed in one call, which lets zstd size its
// tables to the input and record the content size; larger files stream
// through bounded buffers.
Result<void> compress_into(const std::stop_token& stop, FileOps& ops, int in_fd, int out_fd,
                           const char* source, std::uint64_t size) {
    CopyScratch& s = *TRY(scratch(true));
    auto fail_read = [&](const Error& e) {
        return source_failure(e.prefixed("Failed to read source file: "), source);
    };
    auto fail_zstd = [&](std::size_t code) {
        return copy_failure(std::string("Compression failed: ") + ZSTD_getErrorName(code));
    };
    auto fail_write = [&](const Error& e) {
        return destination_failure(e, "Failed to write compressed file: ");
    };
    ZSTD_CCtx* cctx = s.cctx;
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
    if (std::size_t rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, ZSTD_LEVEL);
        ZSTD_isError(rc))
        return fail_zstd(rc);

    const bool one_buffer = size < s.in.size();
    auto first = read_full(
        ops, in_fd,
        one_buffer ? std::span(s.in).first(static_cast<std::size_t>(size)) : std::span(s.in));
    if (!first) return fail_read(first.error());
    if (one_buffer || *first < s.in.size()) {
        std::size_t n = ZSTD_compress2(cctx, s.out.data(), s.out.size(), s.in.data(), *first);
        if (ZSTD_isError(n)) return fail_zstd(n);
        if (auto w = write_all(ops, out_fd, std::span(s.out).first(n)); !w)
            return fail_write(w.error());
        return ok();
    }

    const auto piece_out = std::span(s.out).first(ZSTD_CStreamOutSize());
    std::size_t pending = *first;
    for (;;) {
        ZSTD_EndDirective mode = pending == 0 ? ZSTD_e_end : ZSTD_e_continue;
        ZSTD_inBuffer input{s.in.data(), pending, 0};
        for (;;) {
            ZSTD_outBuffer output{piece_out.data(), piece_out.size(), 0};
            std::size_t remaining = ZSTD_compressStream2(cctx, &output, &input, mode);
            if (ZSTD_isError(remaining)) return fail_zstd(remaining);
            if (auto w = write_all(ops, out_fd, piece_out.first(output.pos)); !w)
                return fail_write(w.error());
            bool done = mode == ZSTD_e_end ? remaining == 0 : input.pos == input.size;
            if (done) break;
        }
        if (mode == ZSTD_e_end) break;
        if (stop.stop_requested()) return cancelled_error();
        auto n = read_full(ops, in_fd, s.in);
        if (!n) return fail_read(n.error());
        pending = *n;
    }
    return ok();
}

}  // namespace

void CopyRegistry::record(const Id& id, std::uint64_t turn) {
    Shard& shard = this->shard(id);
    std::lock_guard lock(shard.mutex);
    shard.written.insert_or_assign(id, turn);
}

void CopyRegistry::forget(const Id& id, std::uint64_t turn) {
    Shard& shard = this->shard(id);
    std::lock_guard lock(shard.mutex);
    auto found = shard.written.find(id);
    if (found != shard.written.end() && found->second == turn) shard.written.erase(found);
}

std::optional<std::uint64_t> CopyRegistry::turn_of(const Id& id) const {
    const Shard& shard = this->shard(id);
    std::lock_guard lock(shard.mutex);
    auto found = shard.written.find(id);
    if (found == shard.written.end()) return std::nullopt;
    return found->second;
}

Result<bool> CopyRegistry::take(int folder, const char* name, dev_t device, ino_t inode,
                                std::uint64_t turn, TempFile& file, bool replaces) {
    const Id own{device, inode};
    // A staged file that can take a free name atomically (an unnamed one:
    // a link never replaces) is recorded first and then linked without the
    // commit lock, so copies into one folder do not wait for each other: a
    // thread that meets it at the target from then on knows whose it is. A
    // target that is taken, and every target of a named staged file (whose
    // no-replace commit falls back to a look and a rename on some drives),
    // is settled under the commit lock, where the look and the commit are
    // one step.
    const bool lock_free_names = file.unnamed();
    if (file.unnamed() && !replaces) {
        record(own, turn);
        auto linked = file.commit_new_at(folder, name);
        if (!linked) {
            forget(own, turn);
            return std::move(linked).error();
        }
        if (*linked) return true;
    }
    // What a replace does before its rename needs no lock: commits into other
    // folders go on meanwhile.
    if (replaces) TRY(file.prepare_replace());
    std::lock_guard lock(m_commit_mutex);
    return take_locked(folder, name, own, turn, file, lock_free_names);
}

Result<bool> CopyRegistry::take_locked(int folder, const char* name, const Id& own,
                                       std::uint64_t turn, TempFile& file, bool lock_free_names) {
    for (;;) {
        struct stat existing {};
        const bool taken = ::fstatat(folder, name, &existing, AT_SYMLINK_NOFOLLOW) == 0;
        if (!taken && lock_free_names) {
            // Nothing there: take the name without replacing what another
            // thread's unnamed copy may have linked there meanwhile (a file
            // named for a replace included). Named and unnamed staged files
            // never meet otherwise in one folder: a drive either has unnamed
            // files or not; and on a drive without them every file is
            // committed under this lock, so it can simply take the name.
            auto linked = file.commit_new_at(folder, name);
            if (!linked) {
                forget(own, turn);
                return std::move(linked).error();
            }
            if (!*linked) continue;
            record(own, turn);
            return true;
        }
        const Id found{existing.st_dev, existing.st_ino};
        const std::optional<std::uint64_t> holder = taken ? turn_of(found) : std::nullopt;
        if (holder && *holder <= turn) {
            forget(own, turn);
            return false;
        }
        // Taken: replaced without first trying it as a free name.
        if (auto committed =
                taken ? file.replace_at(folder, name, existing) : file.commit_at(folder, name);
            !committed) {
            forget(own, turn);
            return std::move(committed).error();
        }
        // The later file's copy is gone only now that this one took its place.
        if (holder) {
            {
                std::lock_guard overruled(m_overruled_mutex);
                m_overruled.insert(*holder);
            }
            m_any_overruled.store(true, std::memory_order_release);
            forget(found, *holder);
        }
        record(own, turn);
        return true;
    }
}

bool CopyRegistry::contains(dev_t device, ino_t inode) const {
    return turn_of({device, inode}).has_value();
}

bool CopyRegistry::overruled(std::uint64_t turn) const {
    if (!m_any_overruled.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(m_overruled_mutex);
    return m_overruled.contains(turn);
}

std::string overwrite_refused_message(const std::filesystem::path& target) {
    return "Refusing to overwrite " + path_to_text(target) +
           ": another file of this backup was already copied there";
}

bool has_compressed_extension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    // Only ASCII letters are lowered, so an extension that is not valid
    // UTF-8 matches none of the (ASCII) names; none is longer than four.
    std::string_view ext = name.substr(dot + 1);
    if (ext.size() > 4) return false;
    char lower[4];
    for (std::size_t i = 0; i < ext.size(); ++i) {
        const char c = ext[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return std::find(COMPRESSED_EXTENSIONS.begin(), COMPRESSED_EXTENSIONS.end(),
                     std::string_view(lower, ext.size())) != COMPRESSED_EXTENSIONS.end();
}

bool is_already_compressed(const std::filesystem::path& path) {
    return has_compressed_extension(path.filename().native());
}

std::string_view last_component(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    std::filesystem::path out = path;
    out += suffix;
    return out;
}

std::optional<ManifestEntry> get_file_meta(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return meta_of(st);
}

std::optional<ManifestEntry> SourceStat::meta() const {
    if (!readable || mtime_sec < 0) return std::nullopt;
    return ManifestEntry{size, static_cast<std::uint64_t>(mtime_sec), std::nullopt};
}

namespace {

SourceStat source_stat_of(const struct stat& st) {
    return {true, 0, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

}  // namespace

SourceStat read_source_stat(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return {false, errno};
    return source_stat_of(st);
}

SourceStat read_source_stat_at(int folder, const char* name) {
    struct stat st {};
    if (::fstatat(folder, name, &st, 0) != 0) return {false, errno};
    return source_stat_of(st);
}

std::vector<SourceStat> read_source_stats_of(const SourceList& files) {
    constexpr std::size_t MAX_THREADS = 8;
    std::vector<SourceStat> stats(files.size());
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads =
        std::min<std::size_t>(std::min<std::size_t>(cores, MAX_THREADS), 1 + files.size() / 2048);
    std::vector<std::thread> helpers;
    const std::size_t step = (files.size() + threads - 1) / threads;
    auto read_range = [&](std::size_t from, std::size_t to) {
        UniqueFd folder;
        std::string_view folder_path;  // of `folder`, a view into the list
        for (std::size_t i = from; i < to; ++i) {
            const SourceFile file = files[i];
            const std::size_t slash = file.full_path.rfind('/');
            if (slash == std::string_view::npos || slash == 0) {
                stats[i] = read_source_stat(file.c_path());
                continue;
            }
            if (const std::string_view path = file.full_path.substr(0, slash);
                path != folder_path) {
                folder_path = path;
                folder.reset(::open(std::string(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            }
            stats[i] = folder.valid() ? read_source_stat_at(folder.get(), file.c_path() + slash + 1)
                                      : read_source_stat(file.c_path());
        }
    };
    for (std::size_t t = 1; t < threads; ++t)
        helpers.emplace_back(read_range, std::min(t * step, files.size()),
                             std::min((t + 1) * step, files.size()));
    read_range(0, std::min(step, files.size()));
    for (auto& helper : helpers) helper.join();
    return stats;
}

bool copy_due(std::string_view source, const SourceStat& src, const struct stat& dst) {
    // Only a regular file is a copy; a link in its place is replaced, never
    // followed.
    if (!S_ISREG(dst.st_mode)) return true;
    if (!src.readable) {
        log(LogLevel::Warn, LOG_TARGET, "Failed to read source metadata, assuming copy needed",
            {{"path", to_utf8_lossy(source)}, {"error", errno_text(src.error)}});
        return true;
    }
    if (src.size != static_cast<std::uint64_t>(dst.st_size)) return true;
    return later_than(timespec{src.mtime_sec, src.mtime_nsec}, dst.st_mtim);
}

bool needs_copy(const std::filesystem::path& source, const std::filesystem::path& destination) {
    struct stat dst {};
    if (::stat(destination.c_str(), &dst) != 0) return true;
    return copy_due(source.native(), read_source_stat(source.c_str()), dst);
}

namespace {

Result<CopiedFile> copy_once(const std::stop_token& stop, const char* source,
                             const CopyDestination& destination, const CopySettings& settings,
                             CopyRegistry& registry, FileOps& ops, std::uint64_t turn) {
    if (stop.stop_requested()) return cancelled_error();
    const bool compress = settings.compression && !has_compressed_extension(last_component(source));
    const bool encrypt = settings.encryption && settings.password.has_value();
    // With both switches off the system's own text is the whole message.
    const std::string_view copy_prefix =
        settings.compression || settings.encryption ? "Failed to copy file: " : "";
    const std::string_view open_prefix = compress ? "Failed to read source file: " : copy_prefix;

    UniqueFd in(ops.open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0));
    if (!in.valid()) return source_failure(io_error(errno).prefixed(open_prefix), source);
    struct stat src_st {};
    if (::fstat(in.get(), &src_st) != 0)
        return source_failure(io_error(errno).prefixed(open_prefix), source);
    // The scan lists regular files only; anything else here was swapped in
    // since (a FIFO would block the run forever). O_NONBLOCK, which keeps the
    // open of such a file from hanging, changes nothing for reading a
    // regular file, so it stays set (one system call less per file).
    if (!S_ISREG(src_st.st_mode))
        return copy_failure(std::string(open_prefix) + "not a regular file");

    const int folder = destination.folder;
    const std::filesystem::path unencrypted =
        compress ? with_suffix(destination.path, ".zst") : destination.path;
    const std::filesystem::path target = encrypt ? with_suffix(unencrypted, ".enc") : unencrypted;
    // Whether another file of this run was copied to `target` is settled when
    // the copy is committed (see CopyRegistry::take).
    if (!compress && !encrypt)
        return copy_plain(stop, ops, in.get(), src_st, source, folder, target, destination.replaces,
                          copy_prefix, registry, turn);

    std::optional<TempFile> compressed;
    int encrypt_from = in.get();
    std::uint64_t encrypt_size = static_cast<std::uint64_t>(src_st.st_size);
    if (compress) {
        auto temp = TempFile::create_in(ops, folder);
        if (!temp) return destination_failure(temp.error(), "Failed to write compressed file: ");
        compressed.emplace(std::move(*temp));
        TRY(compress_into(stop, ops, in.get(), compressed->fd(), source,
                          static_cast<std::uint64_t>(src_st.st_size)));
        if (!encrypt) {
            if (source_changed(in.get(), src_st)) return source_changed_error();
            Staged staged{std::move(*compressed), folder, target};
            // A compressed copy is as private as its source.
            TRY(commit_staged(staged, registry, turn, src_st.st_mode & 07777,
                              "Failed to write compressed file: "));
            return CopiedFile{static_cast<std::uint64_t>(src_st.st_size), std::nullopt, target,
                              meta_of(src_st)};
        }
        struct stat cst {};
        if (::fstat(compressed->fd(), &cst) != 0 || ::lseek(compressed->fd(), 0, SEEK_SET) != 0)
            return destination_failure(io_error(errno), "Failed to write compressed file: ");
        encrypt_from = compressed->fd();
        encrypt_size = static_cast<std::uint64_t>(cst.st_size);
    }

    auto temp = TempFile::create_in(ops, folder);
    if (!temp) return destination_failure(temp.error(), "Failed to create output file: ");
    Staged staged{std::move(*temp), folder, target};
    auto sealed = detail::write_encrypted(stop, ops, encrypt_from, encrypt_size, staged.file.fd(),
                                          *settings.password);
    if (!sealed) {
        // Only a refused read of the source itself counts as locked; reading
        // the staged compressed file is the destination's business.
        Error error = std::move(sealed).error();
        if (error.kind == ErrorKind::Locked && !compress) return error;
        return destination_failure(error, "");
    }
    if (source_changed(in.get(), src_st)) return source_changed_error();
    // An encrypted copy keeps its source's permission bits too.
    TRY(commit_staged(staged, registry, turn, src_st.st_mode & 07777, "Write error: "));
    // Only the encrypted copy stays: an unencrypted copy of this file from an
    // earlier run goes, unless another file of this run was written there.
    const std::string old_name = unencrypted.filename().native();
    struct stat old {};
    if (::fstatat(folder, old_name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(old.st_mode) && !registry.contains(old.st_dev, old.st_ino))
        ::unlinkat(folder, old_name.c_str(), 0);
    return CopiedFile{static_cast<std::uint64_t>(src_st.st_size), std::nullopt, target,
                      meta_of(src_st)};
}

}  // namespace

Result<CopiedFile> copy_one_file(std::stop_token stop, const char* source,
                                 const CopyDestination& destination, const CopySettings& settings,
                                 CopyRegistry& registry, FileOps& ops, std::uint64_t turn) {
    // A source written to while it is copied is copied once more; a second
    // change in a row fails the file, with nothing committed either time.
    Result<CopiedFile> copied = copy_once(stop, source, destination, settings, registry, ops, turn);
    if (copied || !is_source_changed(copied.error())) return copied;
    return copy_once(stop, source, destination, settings, registry, ops, turn);
}

Result<CopiedFile> copy_one_file(std::stop_token stop, const std::filesystem::path& source,
                                 const std::filesystem::path& destination,
                                 const CopySettings& settings, CopyRegistry& registry, FileOps& ops,
                                 std::uint64_t turn) {
    const std::filesystem::path parent = destination.parent_path();
    UniqueFd folder(ops.open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY, 0));
    if (!folder.valid()) {
        const std::string_view prefix =
            settings.compression || settings.encryption ? "Failed to copy file: " : "";
        return destination_failure(io_error(errno), prefix);
    }
    return copy_one_file(std::move(stop), source.c_str(),
                         CopyDestination{folder.get(), destination}, settings, registry, ops, turn);
}

Result<std::string> hash_copy(FileOps& ops, int folder, const char* name) {
    UniqueFd fd(ops.openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0));
    if (!fd.valid()) return io_error(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return io_error(errno);
    if (!S_ISREG(st.st_mode)) return io_error(EINVAL);
    auto buf = std::span(TRY(scratch())->in);
    Blake3Hasher hasher;
    for (;;) {
        std::size_t n = TRY(read_some(ops, fd.get(), buf));
        if (n == 0) break;
        hasher.update(std::span<const std::byte>(buf).first(n));
    }
    return hasher.finalize_hex();
}

std::optional<MatchedCopy> match_copy(FileOps& ops, const char* source, int folder,
                                      const char* name) {
    constexpr int FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    UniqueFd in(ops.open(source, FLAGS, 0));
    if (!in.valid()) return std::nullopt;
    UniqueFd copy(ops.openat(folder, name, FLAGS, 0));
    if (!copy.valid()) return std::nullopt;
    struct stat src_st {};
    struct stat dst_st {};
    if (::fstat(in.get(), &src_st) != 0 || ::fstat(copy.get(), &dst_st) != 0 ||
        !S_ISREG(src_st.st_mode) || !S_ISREG(dst_st.st_mode) || src_st.st_size != dst_st.st_size)
        return std::nullopt;
    const std::optional<ManifestEntry> meta = meta_of(src_st);
    if (!meta) return std::nullopt;
    auto buffers = scratch();
    if (!buffers) return std::nullopt;
    const auto left = std::span((*buffers)->in).first(HASH_PIECE);
    const auto right = std::span((*buffers)->out).first(HASH_PIECE);
    Blake3Hasher hasher;
    // Both are read up to the size they had when opened: a source that grew
    // meanwhile has a new time, caught below.
    for (auto left_over = static_cast<std::uint64_t>(src_st.st_size); left_over > 0;) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left_over, HASH_PIECE));
        auto a = read_full(ops, in.get(), left.first(piece));
        auto b = read_full(ops, copy.get(), right.first(piece));
        if (!a || !b || *a != piece || *b != piece ||
            std::memcmp(left.data(), right.data(), piece) != 0)
            return std::nullopt;
        hasher.update(right.first(piece));
        left_over -= piece;
    }
    // What was compared may mix two contents of a source written meanwhile.
    if (source_changed(in.get(), src_st)) return std::nullopt;
    return MatchedCopy{hasher.finalize_hex(), *meta};
}

}  // namespace fv::engine
