#include "store/text_list.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace fv::store {

TextList TextList::Builder::build() {
    TextList list;
    list.assign(m_bytes, m_ends.data(), m_ends.size());
    m_bytes.clear();
    m_ends.clear();
    return list;
}

TextList::TextList(const std::vector<std::string>& texts) {
    Builder builder;
    for (const auto& text : texts) builder.add(text);
    *this = builder.build();
}

TextList::TextList(std::initializer_list<std::string_view> texts) {
    Builder builder;
    for (auto text : texts) builder.add(text);
    *this = builder.build();
}

TextList::TextList(const TextList& other) {
    *this = other;
}

TextList& TextList::operator=(const TextList& other) {
    if (this == &other) return *this;
    if (other.m_count == 0) {
        m_block.reset();
        m_count = 0;
        return *this;
    }
    const std::size_t size = other.memory_size();
    auto block = std::make_unique_for_overwrite<std::byte[]>(size);
    std::memcpy(block.get(), other.m_block.get(), size);
    m_block = std::move(block);
    m_count = other.m_count;
    return *this;
}

void TextList::assign(std::string_view text_bytes, const std::size_t* text_ends,
                      std::size_t count) {
    m_block.reset();
    m_count = 0;
    if (count == 0) return;
    // Offsets are 32-bit: one record's list of paths never nears 4 GiB.
    if (text_bytes.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("text list over 4 GiB");
    const std::size_t ends_size = count * sizeof(std::uint32_t);
    auto block = std::make_unique_for_overwrite<std::byte[]>(ends_size + text_bytes.size());
    for (std::size_t i = 0; i < count; ++i) {
        const auto end = static_cast<std::uint32_t>(text_ends[i]);
        std::memcpy(block.get() + i * sizeof(std::uint32_t), &end, sizeof end);
    }
    if (!text_bytes.empty())
        std::memcpy(block.get() + ends_size, text_bytes.data(), text_bytes.size());
    m_block = std::move(block);
    m_count = count;
}

std::string_view TextList::operator[](std::size_t index) const {
    const std::uint32_t begin = index == 0 ? 0 : ends()[index - 1];
    return {bytes() + begin, ends()[index] - begin};
}

std::string_view TextList::at(std::size_t index) const {
    if (index >= m_count) throw std::out_of_range("TextList::at");
    return (*this)[index];
}

std::vector<std::string> TextList::to_vector() const {
    return {begin(), end()};
}

std::size_t TextList::memory_size() const {
    return m_count * sizeof(std::uint32_t) + text_size();
}

bool operator==(const TextList& a, const TextList& b) {
    return a.m_count == b.m_count &&
           (a.m_count == 0 || std::memcmp(a.m_block.get(), b.m_block.get(), a.memory_size()) == 0);
}

bool operator==(const TextList& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace fv::store
