// A compact, immutable list of texts: the paths and messages of a run record.
// A list's texts lie in one block it shares, either its own (one allocation
// for the whole list) or a larger one it points into, such as the text of
// history.json as read, so a full history (10,000 records of up to 200 paths)
// costs its text and eight bytes a path rather than a string object and a
// heap block each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/index_iterator.hpp"

namespace fv::store {

// Reads like a vector of string_views. Copies share the block (the texts are
// never changed); moves take it. Any thread may read a list that no thread
// changes.
class TextList {
public:
    // Where one text lies: `length` bytes from `offset` bytes after the
    // list's base.
    struct Span {
        std::uint32_t offset;
        std::uint32_t length;
    };

    // Gathers texts for one list; reusable after build() (its buffers keep
    // their capacity, so a reader builds thousands of lists without regrowing).
    class Builder {
    public:
        // The text being gathered: append its bytes here, then end_text().
        std::string& text_bytes() { return m_bytes; }
        void end_text() { m_ends.push_back(m_bytes.size()); }
        void add(std::string_view text) {
            m_bytes.append(text);
            end_text();
        }
        // The list of the texts added since the last build(); the builder is
        // then empty again.
        TextList build();

    private:
        std::string m_bytes;
        std::vector<std::size_t> m_ends;
    };

    using Iterator = IndexIterator<TextList, std::string_view>;

    TextList() = default;
    // Implicit, so a record is filled from the lists a run gathers.
    TextList(const std::vector<std::string>& texts);
    TextList(std::initializer_list<std::string_view> texts);
    TextList(const TextList&) = default;
    TextList& operator=(const TextList&) = default;
    TextList(TextList&& other) noexcept;
    TextList& operator=(TextList&& other) noexcept;

    // What a JSON writer may assume of the texts. AsIs: every text is valid
    // UTF-8 without a quote, backslash or control character, so it is
    // written as it is between quotes.
    enum class JsonForm { Unknown, AsIs };

    // A list over texts kept elsewhere: text i is the `spans[i].length` bytes
    // at `base + spans[i].offset`. `owner` keeps the spans and the bytes alive
    // and unchanged for as long as any copy of the list lives.
    static TextList over(std::shared_ptr<const void> owner, const char* base,
                         std::span<const Span> spans, JsonForm form = JsonForm::Unknown);

    std::size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    std::string_view operator[](std::size_t index) const;
    // Throws std::out_of_range past the end, like vector::at.
    std::string_view at(std::size_t index) const;
    std::string_view front() const { return (*this)[0]; }
    std::string_view back() const { return (*this)[m_count - 1]; }
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, m_count}; }

    JsonForm json_form() const { return m_json_form; }

    std::vector<std::string> to_vector() const;
    // The texts' bytes added up.
    std::size_t text_size() const;

    friend bool operator==(const TextList& a, const TextList& b);
    friend bool operator==(const TextList& a, const std::vector<std::string>& b);

private:
    std::shared_ptr<const void> m_owner;
    const char* m_base = nullptr;
    const Span* m_spans = nullptr;
    std::size_t m_count = 0;
    JsonForm m_json_form = JsonForm::Unknown;
};

}  // namespace fv::store
