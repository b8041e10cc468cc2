#include "store/history_reader.hpp"

#include "store/history_fields.hpp"
#include "util/json_escape.hpp"
#include "util/sys_error.hpp"
#include "util/utf8.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fv::store {
namespace {

using namespace history_fields;
using Span = TextList::Span;

// Zeroed bytes after the text: a 16-byte look-ahead never leaves the block,
// and a zero (a control character) stops every scan at the end of the text.
constexpr std::size_t PADDING = 64;
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
constexpr unsigned MAX_THREADS = 8;
// About the text of a record without copied paths: records reserved by it
// leave a piece of larger records room to spare, one of smaller records a
// regrowth or two.
constexpr std::size_t RECORD_TEXT_GUESS = 1024;

bool is_ws(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The first byte at or after `pos` that ends a plain run inside a text: a
// quote, a backslash, a control character or a byte outside ASCII. The
// padding's zero stops it at the end of the text at the latest.
std::size_t plain_run_end(const char* t, std::size_t pos) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    for (;;) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + pos));
        // Signed compare: below 0x20 takes in the control characters and
        // every byte from 0x80 up.
        const __m128i stop = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
            _mm_cmplt_epi8(bytes, space));
        if (const int mask = _mm_movemask_epi8(stop); mask != 0)
            return pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        pos += 16;
    }
#else
    for (;; ++pos) {
        const auto c = static_cast<unsigned char>(t[pos]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return pos;
    }
#endif
}

// Spans of the lists of one piece, in blocks that never move.
class SpanArena {
public:
    // `text_size`: the bytes of the piece, which bound the spans it can hold.
    explicit SpanArena(std::size_t text_size = 0)
        : m_block_spans(
              std::clamp<std::size_t>(std::bit_ceil(text_size / 64), MIN_BLOCK, MAX_BLOCK)) {}

    std::span<const Span> keep(std::span<const Span> spans) {
        if (spans.size() > m_left) {
            // Blocks grow to a huge page each: a small history takes little,
            // a large one few faults.
            if (!m_blocks.empty()) m_block_spans = std::min(m_block_spans * 2, MAX_BLOCK);
            auto block = PageBlock::create(std::max(m_block_spans, spans.size()) * sizeof(Span));
            if (!block) throw std::bad_alloc();
            m_next = reinterpret_cast<Span*>(block->data());
            m_left = block->size() / sizeof(Span);
            m_blocks.push_back(std::move(*block));
        }
        std::copy(spans.begin(), spans.end(), m_next);
        std::span<const Span> kept(m_next, spans.size());
        m_next += spans.size();
        m_left -= spans.size();
        return kept;
    }

private:
    static constexpr std::size_t MIN_BLOCK = 4096 / sizeof(Span);
    static constexpr std::size_t MAX_BLOCK = HUGE_PAGE / sizeof(Span);
    std::size_t m_block_spans;
    std::vector<PageBlock> m_blocks;
    Span* m_next = nullptr;
    std::size_t m_left = 0;
};

// What the lists of texts point into: the text and every piece's spans.
struct ListStore {
    std::shared_ptr<const HistoryText> text;
    std::vector<SpanArena> arenas;  // one per piece
};

// The records of every piece; the records handed out point into it.
struct RecordStore {
    std::vector<std::vector<BackupRecord>> pieces;
};

// Reads one piece of the text. Every function returns false, without a
// message, on anything outside the shape it takes; the general reader then
// reads the whole text again and gives the verdict.
class PieceReader {
public:
    PieceReader(std::string_view text, std::size_t pos, std::shared_ptr<const void> owner,
                SpanArena& arena)
        : m_view(text),
          m_t(text.data()),
          m_n(text.size()),
          m_pos(pos),
          m_owner(std::move(owner)),
          m_arena(arena) {}

    std::size_t pos() const { return m_pos; }

    void skip_ws() {
        while (is_ws(m_t[m_pos])) ++m_pos;
    }

    bool take(char c) {
        if (m_t[m_pos] != c) return false;
        ++m_pos;
        return true;
    }

    bool take(std::string_view literal) {
        if (m_n - m_pos < literal.size() ||
            std::memcmp(m_t + m_pos, literal.data(), literal.size()) != 0)
            return false;
        m_pos += literal.size();
        return true;
    }

    // `{ "version": N, "records": [` up to the first record (or the `]` of
    // an empty list).
    bool header(std::uint32_t& version) {
        skip_ws();
        if (!take('{')) return false;
        skip_ws();
        if (!take("\"version\"")) return false;
        skip_ws();
        if (!take(':')) return false;
        skip_ws();
        std::uint64_t number = 0;
        if (!unsigned_number(number) || number > std::numeric_limits<std::uint32_t>::max())
            return false;
        version = static_cast<std::uint32_t>(number);
        skip_ws();
        if (!take(',')) return false;
        skip_ws();
        if (!take("\"records\"")) return false;
        skip_ws();
        if (!take(':')) return false;
        skip_ws();
        if (!take('[')) return false;
        skip_ws();
        return true;
    }

    // After the records' `]`: the object's end and nothing but white space.
    bool trailer() {
        skip_ws();
        if (!take('}')) return false;
        skip_ws();
        return m_pos == m_n;
    }

    // Records separated by commas, into `out`. Not the last piece: ends
    // true only when a comma leaves the reader exactly at `stop`, the start
    // of the next piece. The last piece: ends true after the list's `]`.
    bool records(std::size_t stop, bool last, std::vector<BackupRecord>& out) {
        for (;;) {
            if (!record(out.emplace_back())) return false;
            skip_ws();
            if (take(',')) {
                skip_ws();
                if (!last) {
                    if (m_pos == stop) return true;
                    if (m_pos > stop) return false;
                }
                continue;
            }
            return last && take(']');
        }
    }

    bool record(BackupRecord& record) {
        if (!take('{')) return false;
        skip_ws();
        std::uint32_t seen = 0;
        std::size_t expected = 0;  // fields usually come in their written order
        for (;;) {
            if (!take('"')) return false;
            const std::size_t key_start = m_pos;
            while ((m_t[m_pos] >= 'a' && m_t[m_pos] <= 'z') ||
                   (m_t[m_pos] >= 'A' && m_t[m_pos] <= 'Z'))
                ++m_pos;
            const std::string_view key(m_t + key_start, m_pos - key_start);
            if (!take('"')) return false;
            int index = expected < FIELD_COUNT && FIELD_KEYS[expected] == key
                            ? static_cast<int>(expected)
                            : field_index(key);
            if (index < 0) return false;
            const std::uint32_t bit = 1u << static_cast<unsigned>(index);
            if (seen & bit) return false;
            seen |= bit;
            expected = static_cast<std::size_t>(index) + 1;
            skip_ws();
            if (!take(':')) return false;
            skip_ws();
            if (!read_field(static_cast<std::size_t>(index), record)) return false;
            skip_ws();
            if (take(',')) {
                skip_ws();
                continue;
            }
            if (!take('}')) return false;
            return (seen & REQUIRED_MASK) == REQUIRED_MASK;
        }
    }

    bool value(std::string& out) {
        std::size_t begin = 0, end = 0;
        switch (string(begin, end)) {
            case Text::Refused:
                return false;
            case Text::AsWritten:
                out.assign(m_t + begin, end - begin);
                return true;
            case Text::Decoded:
                out = m_decoded;
                return true;
        }
        return false;
    }

    bool value(std::optional<std::string>& out) {
        if (take("null")) {
            out.reset();
            return true;
        }
        return value(out.emplace());
    }

    bool value(std::uint64_t& out) { return unsigned_number(out); }

    bool value(std::optional<std::uint64_t>& out) {
        if (take("null")) {
            out.reset();
            return true;
        }
        return unsigned_number(out.emplace());
    }

    // A list of texts: spans into the text itself when every text is as
    // written there, else a list of its own.
    bool value(TextList& out) {
        const std::size_t base = m_pos;
        if (!take('[')) return false;
        skip_ws();
        if (take(']')) {
            out = TextList();
            return true;
        }
        m_spans.clear();
        bool own = false;
        for (;;) {
            std::size_t begin = 0, end = 0;
            const Text kind = string(begin, end);
            if (kind == Text::Refused) return false;
            if (kind == Text::Decoded && !own) {
                own = true;
                for (const Span& span : m_spans)
                    m_builder.add({m_t + base + span.offset, span.length});
            }
            if (!own)
                m_spans.push_back({static_cast<std::uint32_t>(begin - base),
                                   static_cast<std::uint32_t>(end - begin)});
            else if (kind == Text::Decoded)
                m_builder.add(m_decoded);
            else
                m_builder.add({m_t + begin, end - begin});
            skip_ws();
            if (take(',')) {
                skip_ws();
                continue;
            }
            if (!take(']')) return false;
            break;
        }
        // Offsets are 32-bit; the general reader refuses a list whose texts
        // pass 4 GiB, and a list's texts are never longer than its JSON.
        if (m_pos - base > std::numeric_limits<std::uint32_t>::max()) return false;
        // Texts read as written hold no escape, no control character and
        // only valid UTF-8: a writer puts them back as they are.
        out = own ? m_builder.build()
                  : TextList::over(m_owner, m_t + base, m_arena.keep(m_spans),
                                   TextList::JsonForm::AsIs);
        return true;
    }

private:
    enum class Text { Refused, AsWritten, Decoded };

    // The value of field `index`, by the overload for its member's type.
    bool read_field(std::size_t index, BackupRecord& record) {
        return read_field(index, record, std::make_index_sequence<FIELD_COUNT>{});
    }

    template <std::size_t... I>
    bool read_field(std::size_t index, BackupRecord& record, std::index_sequence<I...>) {
        bool read = false;
        ((index == I ? (read = value(record.*std::get<I>(RECORD_FIELDS).member), true) : false) ||
         ...);
        return read;
    }

    // A whole number without sign, fraction or exponent that fits 64 bits.
    bool unsigned_number(std::uint64_t& out) {
        if (m_t[m_pos] == '0') {
            ++m_pos;
            out = 0;
        } else if (m_t[m_pos] >= '1' && m_t[m_pos] <= '9') {
            std::uint64_t value = 0;
            while (is_digit(m_t[m_pos])) {
                const auto digit = static_cast<std::uint64_t>(m_t[m_pos] - '0');
                if (__builtin_mul_overflow(value, 10, &value) ||
                    __builtin_add_overflow(value, digit, &value))
                    return false;
                ++m_pos;
            }
            out = value;
        } else {
            return false;
        }
        const char next = m_t[m_pos];
        return !is_digit(next) && next != '.' && next != 'e' && next != 'E';
    }

    // The four hex digits of a \u escape.
    bool hex4(std::uint32_t& out) {
        std::uint32_t value = 0;
        for (int k = 0; k < 4; ++k) {
            const int digit = json::hex_digit_value(m_t[m_pos]);
            if (digit < 0) return false;
            value = (value << 4) | static_cast<std::uint32_t>(digit);
            ++m_pos;
        }
        out = value;
        return true;
    }

    // The escape after a backslash, appended to m_decoded.
    bool escape() {
        const char e = m_t[m_pos++];
        if (const char plain = json::escaped_byte(e)) {
            m_decoded.push_back(plain);
            return true;
        }
        if (e != 'u') return false;
        std::uint32_t cp = 0;
        if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!take("\\u")) return false;
            std::uint32_t low = 0;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = json::surrogate_pair(cp, low);
        }
        append_utf8(m_decoded, static_cast<char32_t>(cp));
        return true;
    }

    // A JSON string at the reader. AsWritten: its value is the bytes
    // [begin, end) of the text. Decoded: it had escapes; its value is in
    // m_decoded.
    Text string(std::size_t& begin, std::size_t& end) {
        if (!take('"')) return Text::Refused;
        begin = m_pos;
        std::size_t copied_to = m_pos;  // m_decoded holds the value up to here
        bool decoded = false;
        for (;;) {
            const std::size_t stop = plain_run_end(m_t, m_pos);
            const auto c = static_cast<unsigned char>(m_t[stop]);
            if (c == '"') {
                end = stop;
                m_pos = stop + 1;
                if (!decoded) return Text::AsWritten;
                m_decoded.append(m_t + copied_to, stop - copied_to);
                return Text::Decoded;
            }
            if (stop >= m_n) return Text::Refused;
            if (c >= 0x80) {
                const std::size_t length = utf8_sequence_length(m_view, stop);
                if (length == 0) return Text::Refused;
                m_pos = stop + length;
                continue;
            }
            if (c != '\\') return Text::Refused;  // a control character
            if (!decoded) {
                decoded = true;
                m_decoded.clear();
            }
            m_decoded.append(m_t + copied_to, stop - copied_to);
            m_pos = stop + 1;
            if (!escape()) return Text::Refused;
            copied_to = m_pos;
        }
    }

    std::string_view m_view;
    const char* m_t;
    std::size_t m_n;
    std::size_t m_pos;
    std::shared_ptr<const void> m_owner;
    SpanArena& m_arena;
    std::string m_decoded;
    std::vector<Span> m_spans;
    TextList::Builder m_builder;
};

// Where the pieces after the first begin: the start of a record as this
// program indents them, near each equal share of the text. A guess only:
// each piece is checked to begin where the one before it ended.
std::vector<std::size_t> piece_starts(std::string_view text, std::size_t first, unsigned pieces) {
    static constexpr std::string_view RECORD_START = "\n    {\n";
    std::vector<std::size_t> starts{first};
    const std::size_t region = text.size() - first;
    for (unsigned k = 1; k < pieces; ++k) {
        const std::size_t target = first + region / pieces * k;
        const std::size_t found = text.find(RECORD_START, target);
        if (found == std::string_view::npos) break;
        const std::size_t start = found + RECORD_START.size() - 2;  // at the `{`
        if (start > starts.back()) starts.push_back(start);
    }
    return starts;
}

unsigned piece_count(PieceLimits limits, std::size_t size) {
    unsigned threads = limits.threads;
    if (threads == 0)
        threads = std::min(std::max(std::thread::hardware_concurrency(), 1u), MAX_THREADS);
    const std::size_t by_size =
        std::max<std::size_t>(size / std::max<std::size_t>(limits.min_size, 1), 1);
    return static_cast<unsigned>(std::min<std::size_t>(threads, by_size));
}

// Calls fn(k) for every k below `count`: 0 on this thread, the others on
// threads of their own, or on this one when no thread can be started. `fn`
// must not throw.
template <typename Fn>
void run_parallel(std::size_t count, const Fn& fn) {
    std::vector<std::jthread> workers;
    std::size_t started = 1;  // fn(0) runs here
    try {
        workers.reserve(count);
        for (; started < count; ++started) workers.emplace_back([&fn, k = started] { fn(k); });
    } catch (...) {
        // No more threads: the rest run here.
    }
    fn(0);
    for (std::size_t k = started; k < count; ++k) fn(k);
}

// Reads `size` bytes from the start of `fd` into `data` in `slices` parts,
// one per thread. False when any part fails or comes up short.
bool read_slices(int fd, char* data, std::size_t size, unsigned slices) {
    if (slices < 2) return false;
    // Slice edges on huge-page edges, so no page is faulted in by two threads.
    const std::size_t step = (size / slices + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    const std::size_t count = (size + step - 1) / step;
    std::vector<char> read(count, 0);
    run_parallel(count, [&](std::size_t k) {
        const std::size_t begin = k * step;
        const std::size_t end = std::min(size, begin + step);
        std::size_t at = begin;
        while (at < end) {
            const ssize_t got = retry_on_eintr(
                [&] { return ::pread(fd, data + at, end - at, static_cast<off_t>(at)); });
            if (got <= 0) return;
            at += static_cast<std::size_t>(got);
        }
        read[k] = 1;
    });
    return std::all_of(read.begin(), read.end(), [](char done) { return done != 0; });
}

}  // namespace

// ---- the file's bytes ---------------------------------------------------------

Result<PageBlock> PageBlock::create(std::size_t size) {
    PageBlock block;
    // Huge pages need a block aligned to one: map one more and start at the
    // first boundary inside.
    const bool huge = size >= HUGE_PAGE;
    const std::size_t round = huge ? HUGE_PAGE : 4096;
    const std::size_t usable = (std::max<std::size_t>(size, 1) + round - 1) / round * round;
    block.m_mapping_size = usable + (huge ? HUGE_PAGE : 0);
    void* mapping = ::mmap(nullptr, block.m_mapping_size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return io_error(errno);
    block.m_mapping = mapping;
    block.m_data = static_cast<char*>(mapping);
    if (huge) {
        const auto address = reinterpret_cast<std::uintptr_t>(mapping);
        block.m_data += (HUGE_PAGE - address % HUGE_PAGE) % HUGE_PAGE;
        advise_huge_pages(block.m_data, usable);
    }
    block.m_size = usable;
    return block;
}

PageBlock::PageBlock(PageBlock&& other) noexcept
    : m_mapping(std::exchange(other.m_mapping, nullptr)),
      m_mapping_size(std::exchange(other.m_mapping_size, 0)),
      m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)) {}

PageBlock& PageBlock::operator=(PageBlock&& other) noexcept {
    if (this != &other) {
        if (m_mapping) ::munmap(m_mapping, m_mapping_size);
        m_mapping = std::exchange(other.m_mapping, nullptr);
        m_mapping_size = std::exchange(other.m_mapping_size, 0);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

PageBlock::~PageBlock() {
    if (m_mapping) ::munmap(m_mapping, m_mapping_size);
}

void advise_huge_pages(void* data, std::size_t size) {
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    const std::uintptr_t last = (begin + size) / HUGE_PAGE * HUGE_PAGE;
    // A hint: without it (or where the system has no huge pages) small
    // pages serve the same.
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void reserve_for_writing(std::string& out, std::size_t size) {
    if (size < HUGE_PAGE) {
        out.reserve(out.size() + size);
        return;
    }
    out.reserve(out.size() + size + HUGE_PAGE);
    advise_huge_pages(out.data() + out.size(), out.capacity() - out.size());
}

std::size_t HistoryText::capacity() const {
    return m_block.size() > PADDING ? m_block.size() - PADDING : 0;
}

Result<void> HistoryText::reserve(std::size_t wanted) {
    if (wanted <= capacity() && m_block.data()) return ok();
    PageBlock block = TRY(PageBlock::create(wanted + PADDING));
    if (m_size > 0) std::memcpy(block.data(), m_data, m_size);
    m_block = std::move(block);
    m_data = m_block.data();
    return ok();
}

Result<std::shared_ptr<const HistoryText>> HistoryText::read(FileOps& ops, int fd,
                                                             std::size_t size_hint) {
    std::shared_ptr<HistoryText> text(new HistoryText());
    TRY(text->reserve(size_hint + 1));  // one more shows a file that grew
    // The bytes the file had when opened, in slices on several threads: the
    // fresh memory they land in costs more than the copy. Then on from there
    // (the file may have grown); a short slice (it shrank) means reading
    // it all again from the start, since pread leaves the offset alone.
    if (read_slices(fd, text->m_data, size_hint, piece_count({}, size_hint)) &&
        ::lseek(fd, static_cast<off_t>(size_hint), SEEK_SET) >= 0)
        text->m_size = size_hint;
    for (;;) {
        if (text->m_size == text->capacity()) TRY(text->reserve(text->capacity() * 2));
        auto room = std::as_writable_bytes(
            std::span(text->m_data + text->m_size, text->capacity() - text->m_size));
        const std::size_t got = TRY(read_some(ops, fd, room));
        if (got == 0) break;
        text->m_size += got;
    }
    std::memset(text->m_data + text->m_size, 0, PADDING);
    return std::shared_ptr<const HistoryText>(std::move(text));
}

std::shared_ptr<const HistoryText> HistoryText::copy_of(std::string_view bytes) {
    std::shared_ptr<HistoryText> text(new HistoryText());
    if (auto reserved = text->reserve(bytes.size()); !reserved) throw std::bad_alloc();
    if (!bytes.empty()) std::memcpy(text->m_data, bytes.data(), bytes.size());
    text->m_size = bytes.size();
    std::memset(text->m_data + text->m_size, 0, PADDING);
    return text;
}

// ---- the reader ---------------------------------------------------------------

std::optional<ShapedHistory> read_shaped_history(const std::shared_ptr<const HistoryText>& text,
                                                 PieceLimits limits) {
    const std::string_view bytes = text->text();
    auto lists = std::make_shared<ListStore>();
    lists->text = text;
    auto records = std::make_shared<RecordStore>();

    ShapedHistory history;
    SpanArena header_arena;
    PieceReader header(bytes, 0, lists, header_arena);
    if (!header.header(history.version)) return std::nullopt;
    if (header.take(']')) {
        if (!header.trailer()) return std::nullopt;
        return history;
    }

    const std::size_t first = header.pos();
    const std::vector<std::size_t> starts =
        piece_starts(bytes, first, piece_count(limits, bytes.size() - first));
    const std::size_t pieces = starts.size();
    records->pieces.resize(pieces);
    lists->arenas.reserve(pieces);
    for (std::size_t k = 0; k < pieces; ++k) {
        const std::size_t piece_size = (k + 1 < pieces ? starts[k + 1] : bytes.size()) - starts[k];
        lists->arenas.emplace_back(piece_size);
        // A guess that saves regrowing the records of a large piece.
        records->pieces[k].reserve(piece_size / RECORD_TEXT_GUESS + 1);
    }

    struct Outcome {
        bool read = false;
        std::size_t end = 0;
    };
    std::vector<Outcome> outcomes(pieces);
    auto read_piece = [&](std::size_t k) {
        try {
            const bool last = k + 1 == pieces;
            PieceReader reader(bytes, starts[k], lists, lists->arenas[k]);
            outcomes[k].read = reader.records(last ? 0 : starts[k + 1], last, records->pieces[k]);
            outcomes[k].end = reader.pos();
        } catch (...) {
            outcomes[k].read = false;  // out of memory: the general reader decides
        }
    };
    run_parallel(pieces, read_piece);
    for (const Outcome& outcome : outcomes)
        if (!outcome.read) return std::nullopt;

    PieceReader tail(bytes, outcomes.back().end, lists, header_arena);
    if (!tail.trailer()) return std::nullopt;

    std::size_t count = 0;
    for (const auto& piece : records->pieces) count += piece.size();
    history.records.reserve(count);
    for (const auto& piece : records->pieces)
        for (const BackupRecord& record : piece) history.records.emplace_back(records, &record);
    return history;
}

}  // namespace fv::store
