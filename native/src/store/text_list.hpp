// A compact, immutable list of texts: the paths and messages of a run record
// kept in one allocation, so a full history (10,000 records of up to 200
// paths) costs its text and four bytes a path rather than a string object
// and a heap block each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fv::store {

// Reads like a vector of string_views. Copies copy the one block; moves take
// it. Any thread may read a list that no thread changes.
class TextList {
public:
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

    class Iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        Iterator() = default;
        Iterator(const TextList* list, std::size_t index) : m_list(list), m_index(index) {}
        std::string_view operator*() const { return (*m_list)[m_index]; }
        std::string_view operator[](difference_type n) const {
            return (*m_list)[m_index + static_cast<std::size_t>(n)];
        }
        Iterator& operator++() {
            ++m_index;
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++m_index;
            return old;
        }
        Iterator& operator--() {
            --m_index;
            return *this;
        }
        Iterator operator--(int) {
            Iterator old = *this;
            --m_index;
            return old;
        }
        Iterator& operator+=(difference_type n) {
            m_index += static_cast<std::size_t>(n);
            return *this;
        }
        Iterator& operator-=(difference_type n) {
            m_index -= static_cast<std::size_t>(n);
            return *this;
        }
        friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
        friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
        friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const Iterator& a, const Iterator& b) {
            return static_cast<difference_type>(a.m_index) -
                   static_cast<difference_type>(b.m_index);
        }
        friend bool operator==(const Iterator& a, const Iterator& b) {
            return a.m_index == b.m_index;
        }
        friend auto operator<=>(const Iterator& a, const Iterator& b) {
            return a.m_index <=> b.m_index;
        }

    private:
        const TextList* m_list = nullptr;
        std::size_t m_index = 0;
    };

    TextList() = default;
    // Implicit, so a record is filled from the lists a run gathers.
    TextList(const std::vector<std::string>& texts);
    TextList(std::initializer_list<std::string_view> texts);
    TextList(const TextList& other);
    TextList& operator=(const TextList& other);
    TextList(TextList&&) noexcept = default;
    TextList& operator=(TextList&&) noexcept = default;

    std::size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    std::string_view operator[](std::size_t index) const;
    // Throws std::out_of_range past the end, like vector::at.
    std::string_view at(std::size_t index) const;
    std::string_view front() const { return (*this)[0]; }
    std::string_view back() const { return (*this)[m_count - 1]; }
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, m_count}; }

    std::vector<std::string> to_vector() const;
    // Bytes held: the texts and their ends.
    std::size_t memory_size() const;

    friend bool operator==(const TextList& a, const TextList& b);
    friend bool operator==(const TextList& a, const std::vector<std::string>& b);

private:
    // One block: `m_count` end offsets (uint32, from the start of the text
    // bytes), then the text bytes.
    const std::uint32_t* ends() const {
        return reinterpret_cast<const std::uint32_t*>(m_block.get());
    }
    const char* bytes() const {
        return reinterpret_cast<const char*>(m_block.get()) + m_count * sizeof(std::uint32_t);
    }
    std::size_t text_size() const { return m_count == 0 ? 0 : ends()[m_count - 1]; }
    void assign(std::string_view bytes, const std::size_t* ends, std::size_t count);

    std::unique_ptr<std::byte[]> m_block;
    std::size_t m_count = 0;
};

}  // namespace fv::store
