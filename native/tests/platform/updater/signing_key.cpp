/*
 * Drives the minisign command-line tool to make a key pair and signature files, and wraps
 * libsodium's base64. The constructor leaves the secret key in the object's temporary folder,
 * where sign() picks it up for each call, while the public key's text is kept in memory. A tool
 * run that exits with an error throws instead of handing back an empty text.
 */
#include "signing_key.hpp"

#include "support/process.hpp"

#include <sodium.h>

#include <atomic>
#include <stdexcept>

namespace fv::platform::updater::test {

using fv::test::read_file;
using fv::test::run_command;
using fv::test::shell_quote;
using fv::test::write_file;

SigningKey::SigningKey() {
    // -W: the throwaway secret key has no password; it never leaves m_dir.
    auto made =
        run_command("minisign -G -W -p " + shell_quote((m_dir / "key.pub").string()) + " -s " +
                    shell_quote((m_dir / "key.sec").string()) + " >/dev/null 2>&1 </dev/null");
    if (made.exit_code != 0)
        throw std::runtime_error("minisign -G failed (is minisign installed?)");
    m_public_file = read_file(m_dir / "key.pub");
}

std::string SigningKey::public_key_base64() const {
    return base64_encode(m_public_file);
}

std::string SigningKey::sign(std::string_view content, SignatureForm form,
                             std::string_view trusted_comment) const {
    // Shared by all SigningKey objects and atomic, so no two calls in this process get the same
    // number, not even from several threads.
    static std::atomic<int> counter{0};
    const auto file = m_dir / ("message-" + std::to_string(counter++));
    write_file(file, content);
    const auto signature = file.string() + ".minisig";
    auto signed_ =
        run_command("minisign -S " + std::string(form == SignatureForm::Legacy ? "-l " : "") +
                    "-s " + shell_quote((m_dir / "key.sec").string()) + " -m " +
                    shell_quote(file.string()) + " -x " + shell_quote(signature) + " -t " +
                    shell_quote(std::string(trusted_comment)) + " >/dev/null 2>&1 </dev/null");
    if (signed_.exit_code != 0) throw std::runtime_error("minisign -S failed");
    return read_file(signature);
}

std::string base64_encode(std::string_view bytes) {
    // The length from the macro includes a terminating NUL: 74 bytes need 101 here, and 100 remain
    // after the resize.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::string base64_decode(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    // With no characters to ignore and no end pointer, the whole text must be base64: a stray
    // newline already makes this fail.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return {};
    }
    out.resize(length);
    return out;
}

}  // namespace fv::platform::updater::test
