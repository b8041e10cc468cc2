// SecretText: a password held in memory, wiped when it goes away.
#pragma once

#include <string.h>

#include <string>
#include <string_view>
#include <utility>

namespace fv {

// Owns a secret's bytes and overwrites them on destruction and on move, so a
// password does not linger in freed memory. It has no way to be printed or
// logged; view() hands the bytes to the code that needs them.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string text) : m_text(std::move(text)) {}
    SecretText(const SecretText& other) : m_text(other.m_text) {}
    SecretText& operator=(const SecretText& other) {
        if (this != &other) {
            wipe();
            m_text = other.m_text;
        }
        return *this;
    }
    SecretText(SecretText&& other) noexcept : m_text(other.m_text) { other.wipe(); }
    SecretText& operator=(SecretText&& other) noexcept {
        if (this != &other) {
            wipe();
            m_text = other.m_text;
            other.wipe();
        }
        return *this;
    }
    ~SecretText() { wipe(); }

    std::string_view view() const { return m_text; }

private:
    void wipe() noexcept {
        // The whole capacity: the buffer may hold an older, longer text.
        if (m_text.capacity() > 0) ::explicit_bzero(m_text.data(), m_text.capacity());
        m_text.clear();
    }

    std::string m_text;
};

// Wipes a string that held a secret (an argument copy the caller owns).
inline void wipe_text(std::string& text) noexcept {
    if (text.capacity() > 0) ::explicit_bzero(text.data(), text.capacity());
    text.clear();
}

}  // namespace fv
