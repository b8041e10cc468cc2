#include "engine/encryption.hpp"

#include <argon2.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "util/log.hpp"
#include "util/sys_error.hpp"
#include "util/utf8.hpp"

namespace fv::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG_TARGET = "ferrovane_lib::encryption";
constexpr std::uint8_t FORMAT_VERSION = 1;
constexpr std::size_t SALT_SIZE = 16;
constexpr std::size_t KEY_SIZE = 32;
constexpr std::size_t TAG_SIZE = 16;
constexpr std::uint32_t ARGON2_MEMORY_KIB = 65536;
constexpr std::uint32_t ARGON2_PASSES = 3;
constexpr std::uint32_t ARGON2_LANES = 1;
// Streaming piece of the single-message form; the chunk size of the chunked
// form is fixed by the format.
constexpr std::size_t STREAM_PIECE = 1 << 20;

// Limits for hashes read from the configuration, far above what this program
// writes (64 MiB, 3 passes, 1 lane).
constexpr std::uint64_t MAX_HASH_MEMORY_KIB = 1u << 20;
constexpr std::uint64_t MAX_HASH_PASSES = 64;
constexpr std::uint64_t MAX_HASH_LANES = 16;

using Tag = std::array<std::uint8_t, TAG_SIZE>;
using Salt = std::array<std::uint8_t, SALT_SIZE>;

// A derived key, wiped when it goes out of scope.
struct Key {
    std::array<std::uint8_t, KEY_SIZE> bytes{};
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Result<void> derive_key(std::string_view password, const Salt& salt, Key& key) {
    int rc = argon2id_hash_raw(ARGON2_PASSES, ARGON2_MEMORY_KIB, ARGON2_LANES, password.data(),
                               password.size(), salt.data(), salt.size(), key.bytes.data(),
                               key.bytes.size());
    if (rc != ARGON2_OK)
        return make_error(std::string("Key derivation failed: ") + argon2_error_message(rc));
    return ok();
}

Result<void> random_bytes(std::span<std::uint8_t> out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        return make_error("random source unavailable", ErrorKind::Io);
    return ok();
}

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

enum class Direction { Seal, Open };

// One AES-256-GCM message, fed in pieces. GCM is a stream mode: every piece
// comes out at once with the same length.
class GcmMessage {
public:
    static Result<GcmMessage> start(Direction direction, const Key& key, const Nonce& nonce) {
        std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
        if (!ctx) return make_error("cipher setup failed");
        int rc = direction == Direction::Seal
                     ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(),
                                          nonce.data())
                     : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(),
                                          nonce.data());
        if (rc != 1) return make_error("cipher setup failed");
        return GcmMessage(direction, std::move(ctx));
    }

    // Transforms `in` into out[0, in.size()).
    Result<void> update(std::span<const std::byte> in, std::byte* out) {
        int out_len = 0;
        auto* dst = reinterpret_cast<unsigned char*>(out);
        auto* src = reinterpret_cast<const unsigned char*>(in.data());
        while (!in.empty()) {
            int piece = static_cast<int>(std::min<std::size_t>(in.size(), 1u << 30));
            int rc = m_direction == Direction::Seal
                         ? EVP_EncryptUpdate(m_ctx.get(), dst, &out_len, src, piece)
                         : EVP_DecryptUpdate(m_ctx.get(), dst, &out_len, src, piece);
            if (rc != 1 || out_len != piece) return make_error(failure_text());
            in = in.subspan(static_cast<std::size_t>(piece));
            dst += piece;
            src += piece;
        }
        return ok();
    }

    Result<Tag> finish_seal() {
        int out_len = 0;
        unsigned char unused[16];
        Tag tag{};
        if (EVP_EncryptFinal_ex(m_ctx.get(), unused, &out_len) != 1 ||
            EVP_CIPHER_CTX_ctrl(m_ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, tag.data()) != 1)
            return make_error(failure_text());
        return tag;
    }

    // True only when the whole message authenticated.
    Result<void> finish_open(Tag tag) {
        int out_len = 0;
        unsigned char unused[16];
        if (EVP_CIPHER_CTX_ctrl(m_ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) != 1 ||
            EVP_DecryptFinal_ex(m_ctx.get(), unused, &out_len) != 1)
            return make_error(failure_text());
        return ok();
    }

private:
    GcmMessage(Direction direction, std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx)
        : m_direction(direction), m_ctx(std::move(ctx)) {}

    const char* failure_text() const {
        return m_direction == Direction::Seal ? "sealing failed" : "authentication failed";
    }

    Direction m_direction;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> m_ctx;
};

bool is_locking_errno(int err) {
    return err == EACCES || err == EPERM || err == EBUSY;
}

std::span<const std::byte> as_bytes(const void* data, std::size_t size) {
    return {static_cast<const std::byte*>(data), size};
}

Result<void> write_prefixed(FileOps& ops, int fd, std::span<const std::byte> data,
                            std::string_view prefix) {
    auto written = write_all(ops, fd, data);
    if (!written) return written.error().prefixed(prefix);
    return ok();
}

void store_le32(std::byte* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
}

std::uint32_t load_le32(const std::byte* in) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= std::to_integer<std::uint32_t>(in[i]) << (8 * i);
    return value;
}

// Reads exactly `buffer.size()` bytes of the encrypted input; a file that
// shrank under us is an error like any other read failure.
Result<void> read_exact(FileOps& ops, int fd, std::span<std::byte> buffer) {
    std::size_t n = TRY(read_full(ops, fd, buffer));
    if (n != buffer.size()) return make_error("unexpected end of file", ErrorKind::Io);
    return ok();
}

Result<void> create_parent(const fs::path& path) {
    fs::path parent = path.parent_path();
    if (parent.empty()) return ok();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
        return make_error("Failed to create destination directory: " + ec.message(), ErrorKind::Io);
    return ok();
}

fs::path parent_or_dot(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Positions the input at `offset`.
Result<void> seek_to(int fd, std::uint64_t offset) {
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return make_error(errno_text(errno), ErrorKind::Io);
    return ok();
}

// An I/O failure on the encrypted input, in the words of its reader; a stop
// stays a stop.
template <typename T>
Result<T> as_read_failure(Result<T> result) {
    if (!result && result.error().kind != ErrorKind::Cancelled)
        return make_error("Failed to read encrypted file: " + result.error().message,
                          ErrorKind::Io);
    return result;
}

Error chunk_failure(std::uint64_t chunk, const std::string& cause) {
    return make_error("Decryption failed on chunk " + std::to_string(chunk) +
                          " (wrong password or corrupted data): " + cause,
                      ErrorKind::InvalidInput);
}

// Where the records of the chunked form lie, found from their length fields
// alone: whether they tile the body exactly, and otherwise the first record
// that cannot be read and why.
struct RecordLayout {
    std::uint64_t records = 0;    // whole records before the fault, or all of them
    std::uint64_t plaintext = 0;  // bytes those records hold, tags aside
    std::optional<Error> fault;
};

// Length fields are read through a window of the body this large: one read
// per record of a sound file (records are 1 MiB), and a file of tiny records
// is still read in pieces rather than a system call per record.
constexpr std::size_t LAYOUT_WINDOW = 16 * 1024;

// A record too short to hold its tag cannot authenticate, so the scan stops
// there: no writer makes one, and a body of zeros would otherwise read as
// millions of empty records. The stop token is seen between records.
Result<RecordLayout> scan_records(FileOps& ops, int fd, std::uint64_t body,
                                  const std::stop_token& stop) {
    RecordLayout layout;
    std::array<std::byte, LAYOUT_WINDOW> window;
    std::uint64_t window_start = 0;  // body offset of window[0]
    std::uint64_t window_size = 0;
    std::uint64_t offset = 0;
    while (offset < body) {
        if (stop.stop_requested()) return cancelled_error();
        const std::uint64_t left = body - offset;
        if (left < 4) {
            layout.fault =
                make_error("Truncated chunk length in encrypted file", ErrorKind::InvalidInput);
            return layout;
        }
        if (offset + 4 > window_start + window_size) {
            window_start = offset;
            window_size = std::min<std::uint64_t>(LAYOUT_WINDOW, left);
            TRY(seek_to(fd, ENCRYPTED_HEADER_SIZE + offset));
            TRY(read_exact(ops, fd, std::span(window).first(window_size)));
        }
        const std::uint64_t length = load_le32(window.data() + (offset - window_start));
        const std::uint64_t available = left - 4;
        if (length > available) {
            layout.fault = make_error(
                "Truncated chunk data at chunk " + std::to_string(layout.records) + " (expected " +
                    std::to_string(length) + " bytes, " + std::to_string(available) + " available)",
                ErrorKind::InvalidInput);
            return layout;
        }
        if (length < TAG_SIZE) {
            layout.fault = chunk_failure(layout.records, "authentication failed");
            return layout;
        }
        offset += 4 + length;
        layout.plaintext += length - TAG_SIZE;
        ++layout.records;
    }
    return layout;
}

// Reads the authenticated plaintext of one file, whichever of the two forms
// it holds.
class EncryptedReader {
public:
    EncryptedReader(FileOps& ops, int fd, std::uint64_t body, const Key& key, const Nonce& base,
                    std::stop_token stop)
        : m_ops(ops), m_fd(fd), m_body(body), m_key(key), m_base(base), m_stop(std::move(stop)) {}

    Result<EncryptedForm> run(const PlaintextSink& sink) {
        // The header does not say which form follows. A body whose records
        // tile it exactly and whose first record authenticates is chunked; a
        // single message cannot pass both tests short of a forged tag.
        RecordLayout layout = TRY(as_read_failure(scan_records(m_ops, m_fd, m_body, m_stop)));
        std::optional<Error> first_record_fault;
        if (!layout.fault) {
            auto first = read_records(1, nullptr);
            if (first) {
                TRY(read_records(layout.records, &sink));
                // The records carry no count and no end marker, but the
                // writer chunks only sources above the single-message limit:
                // records that hold less are what is left of a file cut
                // between two records. Told only now, so that a damaged
                // record is named as such.
                if (layout.plaintext <= SINGLE_MESSAGE_LIMIT)
                    return chunk_failure(layout.records, "the file ends before its last chunk");
                return EncryptedForm{layout.records};
            }
            if (first.error().kind != ErrorKind::InvalidInput) return std::move(first).error();
            first_record_fault = std::move(first).error();
        }
        SingleOutcome single = TRY(read_single(sink));
        if (single.authentic) {
            if (single.sink_error) return std::move(*single.sink_error);
            return EncryptedForm{};
        }
        // Neither form: report what reading the records meets first, as a
        // reader that tries the single message and then the records would.
        if (first_record_fault) return std::move(*first_record_fault);
        TRY(read_records(layout.records, nullptr));
        return std::move(*layout.fault);
    }

private:
    struct SingleOutcome {
        bool authentic = false;
        std::optional<Error> sink_error;
    };

    Result<void> check_stop() const {
        if (m_stop.stop_requested()) return cancelled_error();
        return ok();
    }

    // The body as one message. Its plaintext goes to the sink before the tag
    // at the end is checked, so the sink's owner discards it unless this
    // reports the message authentic. A sink that fails (a decoder fed with
    // the garbage of a wrong key) is fed no more, but the tag is still
    // checked to tell a damaged file from a failing sink.
    Result<SingleOutcome> read_single(const PlaintextSink& sink) {
        SingleOutcome outcome;
        if (m_body < TAG_SIZE) return outcome;
        TRY(as_read_failure(seek_to(m_fd, ENCRYPTED_HEADER_SIZE)));
        auto gcm = GcmMessage::start(Direction::Open, m_key, m_base);
        if (!gcm) return outcome;
        std::uint64_t remaining = m_body - TAG_SIZE;
        while (remaining > 0) {
            TRY(check_stop());
            const auto piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining, m_in.size()));
            auto input = std::span(m_in).first(piece);
            TRY(as_read_failure(read_exact(m_ops, m_fd, input)));
            if (!gcm->update(input, m_out.data())) return outcome;
            if (!outcome.sink_error) {
                auto fed = sink(std::span<const std::byte>(m_out).first(piece));
                if (!fed) {
                    if (fed.error().kind == ErrorKind::Cancelled) return std::move(fed).error();
                    outcome.sink_error = std::move(fed).error();
                }
            }
            remaining -= piece;
        }
        Tag tag{};
        TRY(as_read_failure(read_exact(m_ops, m_fd, std::as_writable_bytes(std::span(tag)))));
        outcome.authentic = gcm->finish_open(tag).has_value();
        return outcome;
    }

    // The first `count` records, each authenticated before its plaintext
    // goes to the sink; without a sink only authenticated. A record that does
    // not authenticate is an InvalidInput error naming it.
    Result<void> read_records(std::uint64_t count, const PlaintextSink* sink) {
        TRY(as_read_failure(seek_to(m_fd, ENCRYPTED_HEADER_SIZE)));
        for (std::uint64_t i = 0; i < count; ++i) {
            TRY(check_stop());
            std::array<std::byte, 4> field{};
            TRY(as_read_failure(read_exact(m_ops, m_fd, field)));
            const std::uint64_t length = load_le32(field.data());
            if (length < TAG_SIZE) return chunk_failure(i, "authentication failed");
            // The writer never makes longer records; holding one whole before
            // it authenticates must not cost more memory than the format's.
            if (length > m_record.size())
                return chunk_failure(i, "record longer than the format allows");
            auto record = std::span(m_record).first(static_cast<std::size_t>(length));
            TRY(as_read_failure(read_exact(m_ops, m_fd, record)));
            const std::size_t plain = record.size() - TAG_SIZE;
            auto gcm = GcmMessage::start(Direction::Open, m_key, increment_nonce(m_base, i));
            if (!gcm) return chunk_failure(i, gcm.error().message);
            if (auto r = gcm->update(record.first(plain), m_out.data()); !r)
                return chunk_failure(i, r.error().message);
            Tag tag{};
            std::memcpy(tag.data(), record.data() + plain, TAG_SIZE);
            if (auto r = gcm->finish_open(tag); !r) return chunk_failure(i, r.error().message);
            if (sink) TRY((*sink)(std::span<const std::byte>(m_out).first(plain)));
        }
        return ok();
    }

    FileOps& m_ops;
    int m_fd;
    std::uint64_t m_body;
    const Key& m_key;
    const Nonce& m_base;
    std::stop_token m_stop;
    std::vector<std::byte> m_in = std::vector<std::byte>(STREAM_PIECE);
    std::vector<std::byte> m_out = std::vector<std::byte>(ENCRYPTION_CHUNK_SIZE);
    std::vector<std::byte> m_record = std::vector<std::byte>(ENCRYPTION_CHUNK_SIZE + TAG_SIZE);
};

struct PhcHash {
    argon2_type type = Argon2_id;
    std::uint64_t memory = 0, passes = 0, lanes = 0;
};

// Reads the algorithm and parameters of "$argon2id$v=19$m=..,t=..,p=..$salt$hash";
// the salt and hash are decoded (and compared in constant time) by argon2_verify.
Result<PhcHash> parse_phc(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    if (text.empty() || text[0] != '$') return make_error("missing leading '$'");
    for (std::size_t pos = 1; pos <= text.size(); ++pos) {
        if (pos == text.size() || text[pos] == '$') {
            fields.push_back(text.substr(start + 1, pos - start - 1));
            start = pos;
        }
    }
    PhcHash phc;
    if (fields[0] == "argon2id") {
        phc.type = Argon2_id;
    } else if (fields[0] == "argon2i") {
        phc.type = Argon2_i;
    } else if (fields[0] == "argon2d") {
        phc.type = Argon2_d;
    } else {
        return make_error("unsupported algorithm");
    }
    std::size_t next = 1;
    if (next < fields.size() && fields[next].starts_with("v=")) ++next;
    if (fields.size() != next + 3) return make_error("wrong number of fields");
    bool have_m = false, have_t = false, have_p = false;
    std::string_view params = fields[next];
    while (!params.empty()) {
        std::size_t comma = params.find(',');
        std::string_view item = params.substr(0, comma);
        params = comma == std::string_view::npos ? std::string_view() : params.substr(comma + 1);
        if (item.size() < 3 || item[1] != '=') return make_error("invalid parameter");
        std::uint64_t value = 0;
        auto [ptr, ec] = std::from_chars(item.data() + 2, item.data() + item.size(), value);
        if (ec != std::errc() || ptr != item.data() + item.size())
            return make_error("invalid parameter value");
        switch (item[0]) {
            case 'm':
                phc.memory = value;
                have_m = true;
                break;
            case 't':
                phc.passes = value;
                have_t = true;
                break;
            case 'p':
                phc.lanes = value;
                have_p = true;
                break;
            default:
                return make_error("unknown parameter");
        }
    }
    if (!have_m || !have_t || !have_p) return make_error("missing parameter");
    return phc;
}

}  // namespace

Nonce increment_nonce(const Nonce& base, std::uint64_t counter) {
    Nonce out{};
    unsigned carry = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        unsigned add = i < 8 ? static_cast<unsigned>((counter >> (8 * i)) & 0xFF) : 0;
        unsigned sum = base[i] + add + carry;
        out[i] = static_cast<std::uint8_t>(sum & 0xFF);
        carry = sum >> 8;
    }
    return out;  // the last carry falls off: modulo 2^96
}

fs::path encrypted_output_path(const fs::path& destination) {
    if (destination.extension() == ".enc" && destination.filename() != ".enc") return destination;
    fs::path out = destination;
    out += ".enc";
    return out;
}

namespace detail {

Result<void> write_encrypted(const std::stop_token& stop, FileOps& ops, int in_fd,
                             std::uint64_t size, int out_fd, std::string_view password) {
    // A refused read of the input is kind Locked, so the caller can tell a
    // file in use from a failing destination.
    auto read_failed = [](Error error, std::string_view prefix) {
        if (is_locking_errno(error.error_number)) error.kind = ErrorKind::Locked;
        return error.prefixed(prefix);
    };
    Salt salt{};
    Nonce base{};
    TRY(random_bytes(salt));
    TRY(random_bytes(base));
    Key key;
    TRY(derive_key(password, salt, key));

    std::array<std::byte, ENCRYPTED_HEADER_SIZE> header{};
    std::memcpy(header.data(), ENCRYPTED_MAGIC.data(), ENCRYPTED_MAGIC.size());
    header[4] = std::byte{FORMAT_VERSION};
    std::memcpy(header.data() + 5, salt.data(), SALT_SIZE);
    std::memcpy(header.data() + 21, base.data(), base.size());
    TRY(write_prefixed(ops, out_fd, header, "Write error: "));

    if (size <= SINGLE_MESSAGE_LIMIT) {
        std::vector<std::byte> in_buf(STREAM_PIECE), out_buf(STREAM_PIECE);
        auto gcm = GcmMessage::start(Direction::Seal, key, base);
        if (!gcm) return gcm.error().prefixed("Encryption failed: ");
        for (;;) {
            if (stop.stop_requested()) return cancelled_error();
            auto n = read_some(ops, in_fd, in_buf);
            if (!n) return read_failed(std::move(n).error(), "Failed to read source file: ");
            if (*n == 0) break;
            auto sealed = gcm->update(std::span(in_buf).first(*n), out_buf.data());
            if (!sealed) return sealed.error().prefixed("Encryption failed: ");
            TRY(write_prefixed(ops, out_fd, std::span(out_buf).first(*n), "Write error: "));
        }
        auto tag = gcm->finish_seal();
        if (!tag) return tag.error().prefixed("Encryption failed: ");
        TRY(write_prefixed(ops, out_fd, as_bytes(tag->data(), tag->size()), "Write error: "));
        return ok();
    }

    std::vector<std::byte> in_buf(ENCRYPTION_CHUNK_SIZE);
    std::vector<std::byte> record(4 + ENCRYPTION_CHUNK_SIZE + TAG_SIZE);
    for (std::uint64_t i = 0;; ++i) {
        if (stop.stop_requested()) return cancelled_error();
        auto n = read_full(ops, in_fd, in_buf);
        if (!n) return read_failed(std::move(n).error(), "Read error: ");
        if (*n == 0) break;
        auto fail = [&](const Error& e) {
            return make_error("Encryption failed on chunk " + std::to_string(i) + ": " + e.message);
        };
        auto gcm = GcmMessage::start(Direction::Seal, key, increment_nonce(base, i));
        if (!gcm) return fail(gcm.error());
        store_le32(record.data(), static_cast<std::uint32_t>(*n + TAG_SIZE));
        auto sealed = gcm->update(std::span(in_buf).first(*n), record.data() + 4);
        if (!sealed) return fail(sealed.error());
        auto tag = gcm->finish_seal();
        if (!tag) return fail(tag.error());
        std::memcpy(record.data() + 4 + *n, tag->data(), TAG_SIZE);
        TRY(write_prefixed(ops, out_fd, std::span(record).first(4 + *n + TAG_SIZE),
                           "Write error: "));
    }
    return ok();
}

}  // namespace detail

Result<void> encrypt_file(std::stop_token stop, const fs::path& source, const fs::path& destination,
                          std::string_view password, FileOps& ops) {
    log(LogLevel::Info, LOG_TARGET, "Encrypting file: " + path_to_text(source));
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0)
        return make_error("Failed to read source file metadata: " + errno_text(errno),
                          ErrorKind::Io);
    auto size = static_cast<std::uint64_t>(st.st_size);
    UniqueFd in(ops.open(source.c_str(), O_RDONLY | O_NOFOLLOW, 0));
    if (!in.valid()) {
        return make_error((size <= SINGLE_MESSAGE_LIMIT ? "Failed to read source file: "
                                                        : "Failed to open source file: ") +
                              errno_text(errno),
                          ErrorKind::Io);
    }
    fs::path output = encrypted_output_path(destination);
    TRY(create_parent(output));
    auto temp = TempFile::create(ops, parent_or_dot(output));
    if (!temp) return temp.error().prefixed("Failed to create output file: ");
    TRY(detail::write_encrypted(stop, ops, in.get(), size, temp->fd(), password));
    auto committed = temp->commit(output);
    if (!committed) return committed.error().prefixed("Write error: ");
    std::uint64_t chunks = (size + ENCRYPTION_CHUNK_SIZE - 1) / ENCRYPTION_CHUNK_SIZE;
    if (size <= SINGLE_MESSAGE_LIMIT) {
        log(LogLevel::Info, LOG_TARGET,
            "Encrypted file (" + std::to_string(size) +
                " bytes) in single pass: " + path_to_text(output));
    } else {
        log(LogLevel::Info, LOG_TARGET,
            "Encrypted file (" + std::to_string(size) + " bytes) in " + std::to_string(chunks) +
                " chunks: " + path_to_text(output));
    }
    return ok();
}

Result<EncryptedForm> read_encrypted(std::stop_token stop, FileOps& ops, int in_fd,
                                     std::string_view password, const PlaintextSink& sink) {
    struct stat st {};
    if (::fstat(in_fd, &st) != 0)
        return make_error("Failed to read encrypted file: " + errno_text(errno), ErrorKind::Io);
    if (S_ISDIR(st.st_mode))
        return make_error("Failed to read encrypted file: " + errno_text(EISDIR), ErrorKind::Io);
    if (!S_ISREG(st.st_mode))
        return make_error("Failed to read encrypted file: not a regular file", ErrorKind::Io);
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    if (file_size < ENCRYPTED_HEADER_SIZE)
        return make_error("Encrypted file is too small to contain a valid header",
                          ErrorKind::InvalidInput);
    std::array<std::byte, ENCRYPTED_HEADER_SIZE> header{};
    TRY(as_read_failure(seek_to(in_fd, 0)));
    TRY(as_read_failure(read_exact(ops, in_fd, header)));
    if (std::memcmp(header.data(), ENCRYPTED_MAGIC.data(), ENCRYPTED_MAGIC.size()) != 0)
        return make_error("Invalid file: missing FRVN magic bytes", ErrorKind::InvalidInput);
    const auto version = std::to_integer<unsigned>(header[4]);
    if (version != FORMAT_VERSION) {
        return make_error("Unsupported encryption format version: " + std::to_string(version) +
                              " (expected " + std::to_string(FORMAT_VERSION) + ")",
                          ErrorKind::InvalidInput);
    }
    // The writer never produces a header without a body (even an empty file
    // carries a tag), so this can only be a damaged file.
    if (file_size == ENCRYPTED_HEADER_SIZE)
        return make_error("Encrypted file has no data after its header", ErrorKind::InvalidInput);
    Salt salt{};
    Nonce base{};
    std::memcpy(salt.data(), header.data() + 5, SALT_SIZE);
    std::memcpy(base.data(), header.data() + 21, base.size());
    Key key;
    TRY(derive_key(password, salt, key));
    EncryptedReader reader(ops, in_fd, file_size - ENCRYPTED_HEADER_SIZE, key, base,
                           std::move(stop));
    return reader.run(sink);
}

Result<void> decrypt_file(std::stop_token stop, const fs::path& input, const fs::path& output,
                          std::string_view password, FileOps& ops) {
    log(LogLevel::Info, LOG_TARGET, "Decrypting file: " + path_to_text(input));
    UniqueFd in(ops.open(input.c_str(), O_RDONLY | O_NONBLOCK, 0));
    if (!in.valid())
        return make_error("Failed to read encrypted file: " + errno_text(errno), ErrorKind::Io);
    TRY(create_parent(output));
    auto temp = TempFile::create(ops, parent_or_dot(output));
    if (!temp) return temp.error().prefixed("Failed to write decrypted file: ");
    const EncryptedForm form = TRY(
        read_encrypted(std::move(stop), ops, in.get(), password,
                       [&](std::span<const std::byte> plain) -> Result<void> {
                           auto written = write_all(ops, temp->fd(), plain);
                           if (!written)
                               return written.error().prefixed("Failed to write decrypted file: ");
                           return ok();
                       }));
    auto committed = temp->commit(output);
    if (!committed) return committed.error().prefixed("Failed to write decrypted file: ");
    if (form.chunks == 0) {
        log(LogLevel::Info, LOG_TARGET, "Decrypted file (single pass) to: " + path_to_text(output));
    } else {
        log(LogLevel::Info, LOG_TARGET,
            "Decrypted file (" + std::to_string(form.chunks) +
                " chunks) to: " + path_to_text(output));
    }
    return ok();
}

Result<std::string> hash_password(std::string_view password) {
    Salt salt{};
    TRY(random_bytes(salt));
    std::size_t length = argon2_encodedlen(ARGON2_PASSES, ARGON2_MEMORY_KIB, ARGON2_LANES,
                                           SALT_SIZE, KEY_SIZE, Argon2_id);
    std::string encoded(length, '\0');
    int rc = argon2id_hash_encoded(ARGON2_PASSES, ARGON2_MEMORY_KIB, ARGON2_LANES, password.data(),
                                   password.size(), salt.data(), salt.size(), KEY_SIZE,
                                   encoded.data(), encoded.size());
    if (rc != ARGON2_OK)
        return make_error(std::string("Password hashing failed: ") + argon2_error_message(rc));
    encoded.resize(std::strlen(encoded.c_str()));
    return encoded;
}

bool verify_password(std::string_view password, std::string_view hash) {
    auto phc = parse_phc(hash);
    if (!phc) {
        log(LogLevel::Error, LOG_TARGET, "Failed to parse password hash: " + phc.error().message);
        return false;
    }
    if (phc->memory > MAX_HASH_MEMORY_KIB || phc->passes > MAX_HASH_PASSES ||
        phc->lanes > MAX_HASH_LANES) {
        log(LogLevel::Error, LOG_TARGET,
            "Failed to parse password hash: parameters exceed the accepted limits");
        return false;
    }
    std::string encoded(hash);
    int rc = argon2_verify(encoded.c_str(), password.data(), password.size(), phc->type);
    if (rc == ARGON2_OK) return true;
    if (rc != ARGON2_VERIFY_MISMATCH) {
        log(LogLevel::Error, LOG_TARGET,
            std::string("Failed to parse password hash: ") + argon2_error_message(rc));
    }
    return false;
}

}  // namespace fv::engine
