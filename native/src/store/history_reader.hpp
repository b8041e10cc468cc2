// The quick reader of history.json as this program writes it: the file read
// whole into memory that stays with the records read from it, and parsed in
// parallel pieces by a reader that takes only that shape and leaves every
// other text to the general reader (parse_history_text).
#pragma once

#include "store/history.hpp"
#include "util/file_ops.hpp"
#include "util/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fv::store {

// Memory straight from the system, zero-filled, in one mapping asked for in
// huge pages when it spans one: a fault per 4 KiB page is what a buffer of
// many megabytes costs most when first written. Move-only.
class PageBlock {
public:
    static Result<PageBlock> create(std::size_t size);

    PageBlock() = default;
    PageBlock(PageBlock&& other) noexcept;
    PageBlock& operator=(PageBlock&& other) noexcept;
    ~PageBlock();

    char* data() const { return m_data; }
    std::size_t size() const { return m_size; }

private:
    void* m_mapping = nullptr;
    std::size_t m_mapping_size = 0;
    char* m_data = nullptr;
    std::size_t m_size = 0;
};

// Asks for huge pages in the whole huge pages inside [data, data + size) of
// memory not written yet. Only a hint: contents and use are unchanged.
void advise_huge_pages(void* data, std::size_t size);

// Room for `size` more bytes in `out`, about to be written. A string of
// megabytes (a large answer) gets huge pages where it can, and one more huge
// page of room, so the page its end falls in lies whole inside it.
void reserve_for_writing(std::string& out, std::size_t size);

// The bytes of one history file in one block, followed by zeroed padding
// (the reader looks 16 bytes ahead at a time). Large blocks are asked of the
// system in huge pages: a full history is over 100 MB, and every fresh small
// page costs a fault. Immutable once made; any thread may read it.
class HistoryText {
public:
    // The rest of the open file `fd`, which may be longer or shorter than
    // `size_hint` (its size when opened).
    static Result<std::shared_ptr<const HistoryText>> read(FileOps& ops, int fd,
                                                           std::size_t size_hint);
    static std::shared_ptr<const HistoryText> copy_of(std::string_view text);

    HistoryText(const HistoryText&) = delete;
    HistoryText& operator=(const HistoryText&) = delete;
    ~HistoryText() = default;

    std::string_view text() const { return {m_data, m_size}; }

private:
    HistoryText() = default;
    // Room for `capacity` bytes and the padding, keeping the bytes held.
    Result<void> reserve(std::size_t capacity);
    std::size_t capacity() const;

    PageBlock m_block;
    char* m_data = nullptr;
    std::size_t m_size = 0;
};

struct ShapedHistory {
    std::uint32_t version = 1;
    std::vector<std::shared_ptr<const BackupRecord>> records;  // in file order
};

// The history in `text` when it has the shape this program writes: an
// object of `version` then `records`, record keys in any order, optional keys
// left out, any white space, escapes and UTF-8 in texts. What it gives is
// what parse_history_text gives for the same text. None for any other text
// (unknown or repeated keys, other kinds of values, damage of any sort):
// parse_history_text then decides, by the general rules.
//
// The records' lists of texts point into `text` and keep it alive. A large
// text is cut into pieces read at once, each checked to begin where the one
// before it ended.
struct PieceLimits {
    unsigned threads = 0;  // at most; 0: one per core, at most eight
    // Smaller pieces are not worth a thread of their own.
    std::size_t min_size = std::size_t{4} << 20;
};
std::optional<ShapedHistory> read_shaped_history(const std::shared_ptr<const HistoryText>& text,
                                                 PieceLimits limits = {});

}  // namespace fv::store
