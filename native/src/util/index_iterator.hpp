// A random-access iterator over a list that hands out its elements by value
// from an index (`list[i]`): lists that store their elements packed and give
// views of them, such as a list of texts in one buffer.
#pragma once

#include <compare>
#include <cstddef>
#include <iterator>

namespace fv {

// Holds a borrowed list pointer and an index, so the list must outlive the iterator. Elements are
// made on access and returned by value, which is why `pointer` is void and there is no arrow
// operator.
template <class List, class Value>
class IndexIterator {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Value;

    // A default iterator has no list: it can be assigned or compared but not dereferenced.
    IndexIterator() = default;
    IndexIterator(const List* list, std::size_t index) : m_list(list), m_index(index) {}

    Value operator*() const { return (*m_list)[m_index]; }
    Value operator[](difference_type n) const {
        // A negative `n` wraps when cast, and the unsigned sum wraps back: index 5 with n = -2
        // reads element 3.
        return (*m_list)[m_index + static_cast<std::size_t>(n)];
    }
    IndexIterator& operator++() {
        ++m_index;
        return *this;
    }
    IndexIterator operator++(int) {
        IndexIterator before = *this;
        ++m_index;
        return before;
    }
    IndexIterator& operator--() {
        --m_index;
        return *this;
    }
    IndexIterator operator--(int) {
        IndexIterator before = *this;
        --m_index;
        return before;
    }
    IndexIterator& operator+=(difference_type n) {
        m_index += static_cast<std::size_t>(n);
        return *this;
    }
    IndexIterator& operator-=(difference_type n) {
        m_index -= static_cast<std::size_t>(n);
        return *this;
    }
    friend IndexIterator operator+(IndexIterator it, difference_type n) { return it += n; }
    friend IndexIterator operator+(difference_type n, IndexIterator it) { return it += n; }
    friend IndexIterator operator-(IndexIterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const IndexIterator& a, const IndexIterator& b) {
        // Both indexes become signed before subtracting, so 2 minus 5 is -3.
        return static_cast<difference_type>(a.m_index) - static_cast<difference_type>(b.m_index);
    }
    friend bool operator==(const IndexIterator& a, const IndexIterator& b) {
        // Only the indexes are compared, here and in the ordering, so both iterators must belong
        // to the same list.
        return a.m_index == b.m_index;
    }
    friend auto operator<=>(const IndexIterator& a, const IndexIterator& b) {
        return a.m_index <=> b.m_index;
    }

private:
    const List* m_list = nullptr;
    std::size_t m_index = 0;
};

}  // namespace fv
