/*
 * Picks the storage backend for a provider and computes the MD5 of a local file as hex text.
 * Failures come back as error results with a message. File access goes through the FileOps passed
 * in, so the caller decides how files are opened and read.
 */
#include "cloud/backend.hpp"

#include "cloud/drive.hpp"
#include "util/sys_error.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>

namespace fv::cloud {
namespace {

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

Result<std::unique_ptr<CloudBackend>> create_backend(CloudProvider provider) {
    switch (provider) {
        case CloudProvider::GoogleDrive:
            return GoogleDriveBackend::from_config();
        case CloudProvider::OneDrive:
            return make_error("OneDrive is not yet implemented. This feature is coming soon.");
        case CloudProvider::Dropbox:
            return make_error("Dropbox is not yet implemented. This feature is coming soon.");
    }
    // Reached by a value that none of the cases handles.
    return make_error("Unknown provider");
}

Result<std::string> compute_file_md5(const std::filesystem::path& path, FileOps& ops) {
    // Not blocking on a FIFO that took the file's place since the scan.
    UniqueFd fd(ops.open(path.c_str(), O_RDONLY | O_NONBLOCK, 0));
    if (!fd.valid())
        return make_error("Failed to open file for MD5: " + errno_text(errno), ErrorKind::Io);
    // Owned from here on, so each early return frees the context.
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1)
        return make_error("Failed to read file for MD5: MD5 unavailable");
    std::array<std::byte, 8192> buffer{};
    for (;;) {
        // Reads at most 8192 bytes at a time, so memory use doesn't grow with the file. Zero bytes
        // means the end; an empty file gives the MD5 of no data.
        auto n = read_some(ops, fd.get(), buffer);
        if (!n) return n.error().prefixed("Failed to read file for MD5: ");
        if (*n == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), *n);
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    // High half first: 0x3A becomes "3a". MD5's 16 bytes give 32 lowercase characters.
    for (unsigned int i = 0; i < length; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0x0F];
    }
    return out;
}

}  // namespace fv::cloud
