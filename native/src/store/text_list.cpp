/*
 * Builds lists whose texts lie end to end in one block, and reads them back as views. The builder
 * gathers bytes and end offsets, then packs both into a single allocation; the two converting
 * constructors go through it, while over() points at spans and bytes that another owner holds.
 * Both routes fill the same base, spans and count, so reading a text does not depend on where its
 * block came from.
 */
#include "store/text_list.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace fv::store {

TextList TextList::Builder::build() {
    TextList list;
    const std::size_t count = m_ends.size();
    // With no texts the list stays default-made and nothing is allocated; a single empty text
    // still counts and gets its span.
    if (count > 0) {
        // Offsets are 32-bit: one record's list of paths never nears 4 GiB.
        if (m_bytes.size() > std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("text list over 4 GiB");
        // One block: the spans, then the text bytes (in the room of as many
        // spans as they need, so the block is aligned for the spans).
        const std::size_t spans_size = count * sizeof(Span);
        // Two texts of 5 bytes in all take 2 + (5 + 7) / 8 = 3 elements of 8 bytes, with the text
        // starting at byte 16. The elements start uninitialised, so each span must be written
        // below before it is read.
        auto block = std::make_shared_for_overwrite<Span[]>(
            count + (m_bytes.size() + sizeof(Span) - 1) / sizeof(Span));
        Span* spans = block.get();
        std::size_t begin = 0;
        for (std::size_t i = 0; i < count; ++i) {
            // Ends become offset and length: "ab" and "c" have ends 2 and 3, giving {0, 2} and {2,
            // 1}.
            spans[i] = {static_cast<std::uint32_t>(begin),
                        static_cast<std::uint32_t>(m_ends[i] - begin)};
            begin = m_ends[i];
        }
        char* bytes = reinterpret_cast<char*>(spans) + spans_size;
        if (!m_bytes.empty()) std::memcpy(bytes, m_bytes.data(), m_bytes.size());
        list.m_spans = spans;
        list.m_base = bytes;
        list.m_count = count;
        // Moving the pointer leaves the block where it is, so the raw pointers set above stay
        // valid.
        list.m_owner = std::move(block);
    }
    m_bytes.clear();
    m_ends.clear();
    return list;
}

namespace {

template <typename Texts>
TextList list_of(const Texts& texts) {
    TextList::Builder builder;
    for (std::string_view text : texts) builder.add(text);
    return builder.build();
}

}  // namespace

TextList::TextList(const std::vector<std::string>& texts) : TextList(list_of(texts)) {}

TextList::TextList(std::initializer_list<std::string_view> texts) : TextList(list_of(texts)) {}

// The raw pointers and count are reset by hand because a default move would copy them, leaving
// `other` pointing into a block it no longer keeps alive.
TextList::TextList(TextList&& other) noexcept
    : m_owner(std::move(other.m_owner)),
      m_base(std::exchange(other.m_base, nullptr)),
      m_spans(std::exchange(other.m_spans, nullptr)),
      m_count(std::exchange(other.m_count, 0)),
      m_json_form(std::exchange(other.m_json_form, JsonForm::Unknown)) {}

TextList& TextList::operator=(TextList&& other) noexcept {
    if (this != &other) {
        m_owner = std::move(other.m_owner);
        m_base = std::exchange(other.m_base, nullptr);
        m_spans = std::exchange(other.m_spans, nullptr);
        m_count = std::exchange(other.m_count, 0);
        m_json_form = std::exchange(other.m_json_form, JsonForm::Unknown);
    }
    return *this;
}

TextList TextList::over(std::shared_ptr<const void> owner, const char* base,
                        std::span<const Span> spans, JsonForm form) {
    TextList list;
    // An empty list keeps neither `owner` nor `form`.
    if (spans.empty()) return list;
    list.m_owner = std::move(owner);
    list.m_base = base;
    list.m_spans = spans.data();
    list.m_count = spans.size();
    list.m_json_form = form;
    return list;
}

// No range check: `index` must be below size(). The view is valid only while some list or owner
// holds the block.
std::string_view TextList::operator[](std::size_t index) const {
    const Span& span = m_spans[index];
    return {m_base + span.offset, span.length};
}

std::string_view TextList::at(std::size_t index) const {
    if (index >= m_count) throw std::out_of_range("TextList::at");
    return (*this)[index];
}

std::vector<std::string> TextList::to_vector() const {
    return {begin(), end()};
}

std::size_t TextList::text_size() const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < m_count; ++i) total += m_spans[i].length;
    return total;
}

// Compares the texts in order; where they are stored and their JSON form play no part.
bool operator==(const TextList& a, const TextList& b) {
    return std::ranges::equal(a, b);
}

bool operator==(const TextList& a, const std::vector<std::string>& b) {
    return std::ranges::equal(a, b);
}

}  // namespace fv::store
