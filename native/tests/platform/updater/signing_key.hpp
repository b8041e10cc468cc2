// A throwaway minisign key pair, made by the minisign tool in a temporary
// folder for one test and gone with it; and signatures made with it. The
// tool is the reference the verifier must agree with.
#pragma once

#include "support/temp_dir.hpp"

#include <string>
#include <string_view>

namespace fv::platform::updater::test {

enum class SignatureForm { Prehashed, Legacy };

class SigningKey {
public:
    SigningKey();

    // The public-key file's text, and the form the build carries (base64 of it).
    const std::string& public_key_file() const { return m_public_file; }
    std::string public_key_base64() const;

    // The text of a minisign signature file for `content`.
    std::string sign(
        std::string_view content, SignatureForm form = SignatureForm::Prehashed,
        std::string_view trusted_comment = "timestamp:1700000000\tfile:ferrovane") const;

private:
    fv::test::TempDir m_dir;
    std::string m_public_file;
};

// Standard base64 with padding, and its inverse (empty on bad input).
std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);

}  // namespace fv::platform::updater::test
