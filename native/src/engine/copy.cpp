#include "engine/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "engine/encryption.hpp"
#include "engine/verification.hpp"

#include "util/log.hpp"
#include "util/sys_error.hpp"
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

// Buffers and the compression context live as long as the thread, so a run
// over thousands of small files does not allocate them per file. Only the
// copying thread touches its own.
struct CopyScratch {
    std::vector<std::byte> in = std::vector<std::byte>(IO_PIECE);
    std::vector<std::byte> out;
    struct CctxDeleter {
        void operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }
    };
    std::unique_ptr<ZSTD_CCtx, CctxDeleter> cctx;
};

CopyScratch& scratch() {
    thread_local CopyScratch s;
    return s;
}

bool is_locking_errno(int err) {
    return err == EACCES || err == EPERM || err == EBUSY;
}

// Decides how the run books a failure. Only a failed open or read of the
// source can make it "locked" or "vanished"; anything on the destination side
// is an error of the run.
CopyFailure classify(std::string message, const IoFailure* source_failure,
                     const std::filesystem::path& source) {
    CopyFailure failure{std::move(message), CopyFailureCause::Failed};
    if (!source_failure) return failure;
    if (is_locking_errno(source_failure->error_number)) {
        failure.cause = CopyFailureCause::SourceLocked;
    } else {
        struct stat st {};
        if (source_failure->error_number == ENOENT || ::stat(source.c_str(), &st) != 0)
            failure.cause = CopyFailureCause::SourceVanished;
    }
    return failure;
}

std::uint64_t source_size_after_copy(const std::filesystem::path& source) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
        int err = errno;
        log(LogLevel::Debug, LOG_TARGET,
            "Copied file could not be stat-ed; contributing 0 bytes to the run total",
            {{"path", path_to_text(source)}, {"error", errno_text(err)}});
        return 0;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

// A staged copy and where it goes.
struct Staged {
    TempFile file;
    std::filesystem::path target;
};

Result<void> commit_staged(Staged& staged, CopyRegistry& registry) {
    struct stat st {};
    if (::fstat(staged.file.fd(), &st) != 0) return make_error(errno_text(errno), ErrorKind::Io);
    TRY(staged.file.commit(staged.target));
    registry.add(st.st_dev, st.st_ino);
    return ok();
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// Plain copy: one pass that writes and hashes the same bytes.
CopyResult copy_plain(FileOps& ops, int in_fd, const struct stat& src_st,
                      const std::filesystem::path& source, const std::filesystem::path& target,
                      std::string_view prefix, CopyRegistry& registry) {
    auto prefixed = [&](const Error& e) { return std::string(prefix) + e.message; };
    auto temp = TempFile::create(ops, folder_of(target), src_st.st_mode & 0777);
    if (!temp) return classify(prefixed(temp.error()), nullptr, source);
    Staged staged{std::move(*temp), target};
    auto& buf = scratch().in;
    Blake3Hasher hasher;
    std::uint64_t copied = 0;
    IoFailure read_failure;
    for (;;) {
        auto n = read_some(ops, in_fd, buf, &read_failure);
        if (!n) return classify(prefixed(n.error()), &read_failure, source);
        if (*n == 0) break;
        auto piece = std::span<const std::byte>(buf).first(*n);
        hasher.update(piece);
        if (auto w = write_all(ops, staged.file.fd(), piece); !w)
            return classify(prefixed(w.error()), nullptr, source);
        copied += *n;
    }
    // A drive that cannot store permission bits (FAT, exFAT) still gets the copy.
    (void)::fchmod(staged.file.fd(), src_st.st_mode & 07777);
    if (auto c = commit_staged(staged, registry); !c)
        return classify(prefixed(c.error()), nullptr, source);
    return CopiedFile{copied, hasher.finalize_hex(), target};
}

// One zstd frame at level 5 into `out_fd`. A file that fits one read is
// compressed in one call, which lets zstd size its tables to the input and
// record the content size; larger files stream through bounded buffers.
CopyResult compress_into(FileOps& ops, int in_fd, int out_fd, const std::filesystem::path& source) {
    auto& s = scratch();
    auto fail_read = [&](const Error& e, const IoFailure& f) {
        return CopyResult(classify("Failed to read source file: " + e.message, &f, source));
    };
    auto fail_zstd = [&](std::size_t code) {
        return CopyResult(classify(std::string("Compression failed: ") + ZSTD_getErrorName(code),
                                   nullptr, source));
    };
    auto fail_write = [&](const Error& e) {
        return CopyResult(
            classify("Failed to write compressed file: " + e.message, nullptr, source));
    };
    if (!s.cctx) {
        s.cctx.reset(ZSTD_createCCtx());
        if (!s.cctx)
            return CopyResult(classify("Compression failed: out of memory", nullptr, source));
    }
    ZSTD_CCtx* cctx = s.cctx.get();
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
    if (std::size_t rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, ZSTD_LEVEL);
        ZSTD_isError(rc))
        return fail_zstd(rc);

    IoFailure read_failure;
    auto first = read_full(ops, in_fd, s.in, &read_failure);
    if (!first) return fail_read(first.error(), read_failure);
    if (*first < s.in.size()) {
        s.out.resize(ZSTD_compressBound(*first));
        std::size_t n = ZSTD_compress2(cctx, s.out.data(), s.out.size(), s.in.data(), *first);
        if (ZSTD_isError(n)) return fail_zstd(n);
        if (auto w = write_all(ops, out_fd, std::span(s.out).first(n)); !w)
            return fail_write(w.error());
        return CopiedFile{};
    }

    s.out.resize(ZSTD_CStreamOutSize());
    std::size_t pending = *first;
    for (;;) {
        ZSTD_EndDirective mode = pending == 0 ? ZSTD_e_end : ZSTD_e_continue;
        ZSTD_inBuffer input{s.in.data(), pending, 0};
        for (;;) {
            ZSTD_outBuffer output{s.out.data(), s.out.size(), 0};
            std::size_t remaining = ZSTD_compressStream2(cctx, &output, &input, mode);
            if (ZSTD_isError(remaining)) return fail_zstd(remaining);
            if (auto w = write_all(ops, out_fd, std::span(s.out).first(output.pos)); !w)
                return fail_write(w.error());
            bool done = mode == ZSTD_e_end ? remaining == 0 : input.pos == input.size;
            if (done) break;
        }
        if (mode == ZSTD_e_end) break;
        auto n = read_full(ops, in_fd, s.in, &read_failure);
        if (!n) return fail_read(n.error(), read_failure);
        pending = *n;
    }
    return CopiedFile{};
}

}  // namespace

bool CopyRegistry::contains(dev_t device, ino_t inode) const {
    return m_written.contains({device, inode});
}

void CopyRegistry::add(dev_t device, ino_t inode) {
    m_written.insert({device, inode});
}

bool is_already_compressed(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string_view ext = std::string_view(name).substr(dot + 1);
    if (!is_valid_utf8(ext)) return false;
    std::string lower(ext);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return std::find(COMPRESSED_EXTENSIONS.begin(), COMPRESSED_EXTENSIONS.end(), lower) !=
           COMPRESSED_EXTENSIONS.end();
}

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    std::filesystem::path out = path;
    out += suffix;
    return out;
}

std::optional<ManifestEntry> get_file_meta(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    ManifestEntry entry;
    entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    return entry;
}

bool needs_copy(const std::filesystem::path& source, const std::filesystem::path& destination) {
    struct stat dst {};
    if (::stat(destination.c_str(), &dst) != 0) return true;
    struct stat src {};
    if (::stat(source.c_str(), &src) != 0) {
        int err = errno;
        log(LogLevel::Warn, LOG_TARGET, "Failed to read source metadata, assuming copy needed",
            {{"path", path_to_text(source)}, {"error", errno_text(err)}});
        return true;
    }
    if (src.st_size != dst.st_size) return true;
    return later_than(src.st_mtim, dst.st_mtim);
}

CopyResult copy_one_file(const std::filesystem::path& source,
                         const std::filesystem::path& destination, const CopySettings& settings,
                         CopyRegistry& registry, FileOps& ops) {
    const bool compress = settings.compression && !is_already_compressed(source);
    const bool encrypt = settings.encryption && settings.password.has_value();
    // With both switches off the system's own text is the whole message.
    const std::string_view copy_prefix =
        settings.compression || settings.encryption ? "Failed to copy file: " : "";
    const std::string_view open_prefix = compress ? "Failed to read source file: " : copy_prefix;

    UniqueFd in(ops.open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0));
    if (!in.valid()) {
        IoFailure f{errno_text(errno), errno};
        return classify(std::string(open_prefix) + f.text, &f, source);
    }
    struct stat src_st {};
    if (::fstat(in.get(), &src_st) != 0) {
        IoFailure f{errno_text(errno), errno};
        return classify(std::string(open_prefix) + f.text, &f, source);
    }
    // The scan lists regular files only; anything else here was swapped in
    // since (a FIFO would block the run forever).
    if (!S_ISREG(src_st.st_mode))
        return classify(std::string(open_prefix) + "not a regular file", nullptr, source);
    ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);

    const std::filesystem::path unencrypted =
        compress ? with_suffix(destination, ".zst") : destination;
    const std::filesystem::path target = encrypt ? with_suffix(unencrypted, ".enc") : unencrypted;
    struct stat existing {};
    if (::lstat(target.c_str(), &existing) == 0 &&
        registry.contains(existing.st_dev, existing.st_ino)) {
        return classify("Refusing to overwrite " + path_to_text(target) +
                            ": another file of this backup was already copied there",
                        nullptr, source);
    }

    if (!compress && !encrypt)
        return copy_plain(ops, in.get(), src_st, source, target, copy_prefix, registry);

    const std::filesystem::path folder = folder_of(target);
    std::optional<TempFile> compressed;
    int encrypt_from = in.get();
    std::uint64_t encrypt_size = static_cast<std::uint64_t>(src_st.st_size);
    if (compress) {
        auto temp = TempFile::create(ops, folder);
        if (!temp)
            return classify("Failed to write compressed file: " + temp.error().message, nullptr,
                            source);
        compressed.emplace(std::move(*temp));
        if (auto r = compress_into(ops, in.get(), compressed->fd(), source); !r) return r;
        if (!encrypt) {
            Staged staged{std::move(*compressed), target};
            if (auto c = commit_staged(staged, registry); !c)
                return classify("Failed to write compressed file: " + c.error().message, nullptr,
                                source);
            return CopiedFile{source_size_after_copy(source), std::nullopt, target};
        }
        struct stat cst {};
        if (::fstat(compressed->fd(), &cst) != 0 || ::lseek(compressed->fd(), 0, SEEK_SET) != 0)
            return classify("Failed to write compressed file: " + errno_text(errno), nullptr,
                            source);
        encrypt_from = compressed->fd();
        encrypt_size = static_cast<std::uint64_t>(cst.st_size);
    }

    auto temp = TempFile::create(ops, folder);
    if (!temp)
        return classify("Failed to create output file: " + temp.error().message, nullptr, source);
    Staged staged{std::move(*temp), target};
    IoFailure read_failure;
    auto sealed = detail::write_encrypted(ops, encrypt_from, encrypt_size, staged.file.fd(),
                                          *settings.password, &read_failure);
    if (!sealed) {
        // Reading the staged compressed file is the destination's business.
        bool source_read = !compress && read_failure.error_number != 0;
        return classify(sealed.error().message, source_read ? &read_failure : nullptr, source);
    }
    if (auto c = commit_staged(staged, registry); !c)
        return classify("Write error: " + c.error().message, nullptr, source);
    // Only the encrypted copy stays: an unencrypted copy of this file from an
    // earlier run goes, unless another file of this run was written there.
    struct stat old {};
    if (::lstat(unencrypted.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
        !registry.contains(old.st_dev, old.st_ino))
        ::unlink(unencrypted.c_str());
    return CopiedFile{source_size_after_copy(source), std::nullopt, target};
}

}  // namespace fv::engine
