/*
 * Compiles glob patterns and tests paths against them. Glob::compile has Parser turn the pattern
 * into tokens, then picks the cheapest test that fits: simple token lists become a plain string
 * comparison, and the rest go through Builder, which links them into a nondeterministic automaton.
 * Glob::matches dispatches on that shape, and run_automaton follows all live states at once, using
 * per-thread scratch memory. ExclusionMatcher holds the globs of one set, and should_exclude
 * offers it the whole path first and then each component.
 */
#include "engine/exclusion.hpp"

#include "util/utf8.hpp"

#include <array>
#include <memory>
#include <utility>

namespace fv::engine {
namespace {

// Code points of bytes that do not start a well-formed UTF-8 sequence are
// mapped above the Unicode range, so that "[\xff]" in a pattern matches the
// byte 0xff in a name and nothing else.
constexpr std::uint32_t INVALID_BYTE_BASE = 0x110000;

// One decoding step: the value that character classes compare, and the number of bytes to advance.
struct Decoded {
    std::uint32_t code_point;
    std::uint32_t length;
};

// One character of `text` at `pos` (which must be inside the text).
Decoded decode_char(std::string_view text, std::size_t pos) {
    const DecodedCodePoint decoded = decode_utf8(text, pos);
    // A malformed byte still advances by 1, so callers keep moving forward. Byte 0xff becomes
    // 0x110000 + 0xff = 0x1100ff, which no real character can equal.
    if (decoded.length == 0) return {INVALID_BYTE_BASE + static_cast<unsigned char>(text[pos]), 1};
    return {static_cast<std::uint32_t>(decoded.value), static_cast<std::uint32_t>(decoded.length)};
}

std::string describe_char(std::string_view pattern, std::size_t pos, std::uint32_t length) {
    return std::string(pattern.substr(pos, length));
}

// ---- Parsing ----------------------------------------------------------------

struct Token {
    enum class Kind : std::uint8_t {
        Literal,
        AnyChar,
        Star,
        Class,
        RecursivePrefix,      // "**/" at the start: (?:/?|.*/)
        RecursiveSuffix,      // "/**" at the end: /.*
        RecursiveZeroOrMore,  // "/**/" inside: (?:/|/.*/)
        Alternates,
    };
    Kind kind = Kind::Literal;
    // Used by Literal alone. A multi-byte character outside a class becomes several tokens, one
    // per byte.
    std::uint8_t byte = 0;
    bool escaped = false;  // a literal written with a backslash
    // Position in the class list that take_classes() hands over, so that list must keep its order.
    std::uint32_t class_index = 0;
    // Used by Alternates alone: one token list per branch, where an empty list is an empty branch.
    std::vector<std::vector<Token>> alternatives;

    static Token of(Kind kind) {
        Token token;
        token.kind = kind;
        return token;
    }
};

// Single-use, single-pass parser: construct, parse(), and after success take the tokens and
// classes. It keeps only a view, so the pattern text must outlive it.
class Parser {
public:
    explicit Parser(std::string_view pattern) : m_pattern(pattern) {}

    // Each case consumes at least one byte and sets `i` to the first byte it did not use. The
    // first fault ends the parse.
    Result<void> parse() {
        const std::size_t n = m_pattern.size();
        std::size_t i = 0;
        while (i < n) {
            const char c = m_pattern[i];
            switch (c) {
                case '*':
                    i = star(i);
                    break;
                case '?':
                    push(Token::of(Token::Kind::AnyChar));
                    ++i;
                    break;
                case '[': {
                    auto next = char_class(i + 1);
                    if (!next) return std::move(next).error();
                    i = *next;
                    break;
                }
                case '{':
                    if (m_in_alternates)
                        return make_error("nested alternate groups are not allowed");
                    m_in_alternates = true;
                    m_alternatives.clear();
                    // A group starts with one empty branch and each comma adds another, so "{}"
                    // has one branch and "{a,}" has two. Builder relies on there being at least
                    // one.
                    m_alternatives.emplace_back();
                    ++i;
                    break;
                case ',':
                    if (m_in_alternates) {
                        m_alternatives.emplace_back();
                    } else {
                        push_literal(',', false);
                    }
                    ++i;
                    break;
                case '}': {
                    if (!m_in_alternates)
                        return make_error(
                            "unopened alternate group; missing '{' (maybe escape '}' with '\\}'?)");
                    // Cleared before the group token is stored: from here on current() means the
                    // top-level list again.
                    m_in_alternates = false;
                    Token token = Token::of(Token::Kind::Alternates);
                    token.alternatives = std::move(m_alternatives);
                    m_alternatives.clear();
                    m_tokens.push_back(std::move(token));
                    ++i;
                    break;
                }
                case '\\':
                    if (i + 1 >= n) return make_error("dangling '\\'");
                    // Only the byte after the backslash is marked. If it starts a multi-byte
                    // character, the remaining bytes are above 0x7f, equal none of the special
                    // characters and arrive through the default case as literals.
                    push_literal(static_cast<std::uint8_t>(m_pattern[i + 1]), true);
                    i += 2;
                    break;
                default:
                    push_literal(static_cast<std::uint8_t>(c), false);
                    ++i;
                    break;
            }
        }
        if (m_in_alternates)
            return make_error(
                "unclosed alternate group; missing '}' (maybe escape '{' with '\\{'?)");
        return ok();
    }

    // Moves the list out, so a second call would not return the tokens again.
    std::vector<Token> take_tokens() { return std::move(m_tokens); }
    std::vector<Glob::CharClass> take_classes() { return std::move(m_classes); }

private:
    // Where new tokens go: the newest branch while a group is open, the top-level list otherwise.
    std::vector<Token>& current() { return m_in_alternates ? m_alternatives.back() : m_tokens; }

    void push(Token token) {
        auto& tokens = current();
        // Two stars in a row match exactly what one does.
        if (token.kind == Token::Kind::Star && !tokens.empty() &&
            tokens.back().kind == Token::Kind::Star)
            return;
        tokens.push_back(std::move(token));
    }

    void push_literal(std::uint8_t byte, bool escaped) {
        Token token = Token::of(Token::Kind::Literal);
        token.byte = byte;
        token.escaped = escaped;
        current().push_back(std::move(token));
    }

    static bool is_unescaped_slash(const Token& token) {
        return token.kind == Token::Kind::Literal && token.byte == '/' && !token.escaped;
    }

    // Handles "*" or "**" at `i`; returns the index after what it consumed.
    std::size_t star(std::size_t i) {
        const std::size_t n = m_pattern.size();
        // Inside a group "**" has no folder meaning: each star arrives here on its own and push()
        // merges the two.
        if (i + 1 >= n || m_pattern[i + 1] != '*' || m_in_alternates) {
            push(Token::of(Token::Kind::Star));
            return i + 1;
        }
        const std::size_t after = i + 2;
        const bool at_end = after == n;
        const bool before_slash = after < n && m_pattern[after] == '/';
        if (m_tokens.empty()) {
            if (before_slash) {
                m_tokens.push_back(Token::of(Token::Kind::RecursivePrefix));
                return after + 1;
            }
            push(Token::of(Token::Kind::Star));
            return after;
        }
        // Not in a group here, so m_tokens is the list being built, and it is known not to be
        // empty. Changing `last` rewrites what was already parsed.
        Token& last = m_tokens.back();
        if (last.kind == Token::Kind::RecursivePrefix ||
            last.kind == Token::Kind::RecursiveZeroOrMore) {
            // "**/**/" is the same as "**/"; "**/**" at the end matches everything
            // the first part leaves.
            if (before_slash) return after + 1;
            if (at_end) {
                last = Token::of(last.kind == Token::Kind::RecursivePrefix
                                     ? Token::Kind::Star
                                     : Token::Kind::RecursiveSuffix);
                return after;
            }
        } else if (is_unescaped_slash(last)) {
            if (at_end) {
                last = Token::of(Token::Kind::RecursiveSuffix);
                return after;
            }
            if (before_slash) {
                last = Token::of(Token::Kind::RecursiveZeroOrMore);
                return after + 1;
            }
        }
        push(Token::of(Token::Kind::Star));
        return after;
    }

    // Parses a class whose body starts at `i`; returns the index after "]".
    Result<std::size_t> char_class(std::size_t i) {
        const std::size_t n = m_pattern.size();
        Glob::CharClass cls;
        if (i < n && (m_pattern[i] == '!' || m_pattern[i] == '^')) {
            cls.negated = true;
            ++i;
        }
        // True until one member has been read, which makes a leading "]" a member: "[]a]" accepts
        // "]" or "a", and "[]" alone is unclosed.
        bool first = true;
        while (true) {
            if (i >= n) return make_error("unclosed character class; missing ']'");
            if (m_pattern[i] == ']' && !first) {
                ++i;
                break;
            }
            first = false;
            const Decoded low = decode_char(m_pattern, i);
            const std::size_t low_pos = i;
            i += low.length;
            // A "-" makes a range only if something other than "]" follows it. "[a-c]" gives one
            // range, while "[a-]" gives the two single members "a" and "-".
            if (i + 1 < n && m_pattern[i] == '-' && m_pattern[i + 1] != ']') {
                const Decoded high = decode_char(m_pattern, i + 1);
                if (low.code_point > high.code_point) {
                    return make_error("invalid range; '" +
                                      describe_char(m_pattern, low_pos, low.length) + "' > '" +
                                      describe_char(m_pattern, i + 1, high.length) + "'");
                }
                cls.ranges.push_back({low.code_point, high.code_point});
                // Skips the "-" and the upper bound; the lower bound was passed above.
                i += 1 + high.length;
            } else {
                cls.ranges.push_back({low.code_point, low.code_point});
            }
        }
        Token token = Token::of(Token::Kind::Class);
        // Taken before the push, so it is the index the new class is about to get.
        token.class_index = static_cast<std::uint32_t>(m_classes.size());
        m_classes.push_back(std::move(cls));
        current().push_back(std::move(token));
        return i;
    }

    std::string_view m_pattern;
    std::vector<Token> m_tokens;
    std::vector<Glob::CharClass> m_classes;
    bool m_in_alternates = false;
    std::vector<std::vector<Token>> m_alternatives;
};

// ---- Automaton construction -------------------------------------------------

class Builder {
public:
    // Appends to the glob's own node list. Nodes refer to each other by index, since the vector
    // may move its elements as it grows.
    explicit Builder(std::vector<Glob::Node>& nodes) : m_nodes(nodes) {}

    std::uint32_t match() { return add({Glob::Node::Op::Match}); }

    // The start of `tokens` followed by `next`; built back to front.
    std::uint32_t sequence(const std::vector<Token>& tokens, std::uint32_t next) {
        // Each token is built with the index of what follows it already known. For "ab" the b node
        // comes first and leads to `next`, then the a node leads to b. An empty list adds nothing
        // and returns `next`.
        for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) next = token(*it, next);
        return next;
    }

private:
    using Op = Glob::Node::Op;

    static Glob::Node node_of(Op op) {
        Glob::Node node;
        node.op = op;
        return node;
    }

    std::uint32_t add(Glob::Node node) {
        m_nodes.push_back(node);
        return static_cast<std::uint32_t>(m_nodes.size() - 1);
    }
    std::uint32_t byte(std::uint8_t b, std::uint32_t next) {
        Glob::Node node = node_of(Op::Byte);
        node.byte = b;
        node.next = next;
        return add(node);
    }
    std::uint32_t split(std::uint32_t a, std::uint32_t b) {
        Glob::Node node = node_of(Op::Split);
        node.next = a;
        node.alt = b;
        return add(node);
    }
    // Any run of bytes, then `next`.
    std::uint32_t star(std::uint32_t next) {
        // The split and the byte node point at each other, so the split is added first without
        // targets and filled in once the other index exists. It is reached through its index
        // because the second add may reallocate the vector.
        const std::uint32_t loop_split = add(node_of(Op::Split));
        Glob::Node any = node_of(Op::AnyByte);
        any.next = loop_split;
        const std::uint32_t any_index = add(any);
        m_nodes[loop_split].next = any_index;
        m_nodes[loop_split].alt = next;
        return loop_split;
    }

    std::uint32_t token(const Token& t, std::uint32_t next) {
        switch (t.kind) {
            case Token::Kind::Literal:
                return byte(t.byte, next);
            case Token::Kind::AnyChar: {
                Glob::Node node = node_of(Op::AnyChar);
                node.next = next;
                return add(node);
            }
            case Token::Kind::Class: {
                Glob::Node node = node_of(Op::Class);
                node.next = next;
                node.alt = t.class_index;
                return add(node);
            }
            case Token::Kind::Star:
                return star(next);
            case Token::Kind::RecursivePrefix: {
                const std::uint32_t optional_slash = split(next, byte('/', next));
                return split(optional_slash, star(byte('/', next)));
            }
            case Token::Kind::RecursiveSuffix:
                return byte('/', star(next));
            case Token::Kind::RecursiveZeroOrMore:
                return split(byte('/', next), byte('/', star(byte('/', next))));
            case Token::Kind::Alternates: {
                // Folds the branches from the last to the first, so "{a,b,c}" becomes split(a,
                // split(b, c)). All branches lead to the same `next`, and an empty one is `next`
                // itself: "x{,y}" accepts "x" and "xy".
                std::uint32_t entry = sequence(t.alternatives.back(), next);
                for (auto it = t.alternatives.rbegin() + 1; it != t.alternatives.rend(); ++it)
                    entry = split(sequence(*it, next), entry);
                return entry;
            }
        }
        return next;
    }

    std::vector<Glob::Node>& m_nodes;
};

// Looks at the half-open range [from, to). An empty range counts as literal, which is how an empty
// pattern gets the Literal shape.
bool all_literal(const std::vector<Token>& tokens, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
        if (tokens[i].kind != Token::Kind::Literal) return false;
    return true;
}

// Expects a range that passed all_literal. Backslashes are already gone, so "\*.log" yields the
// text "*.log".
std::string literal_text(const std::vector<Token>& tokens, std::size_t from, std::size_t to) {
    std::string text;
    text.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) text.push_back(static_cast<char>(tokens[i].byte));
    return text;
}

// ---- Automaton run ----------------------------------------------------------

// A character consumes at most 4 bytes, so the states of 5 consecutive
// positions are all that is ever live.
constexpr std::size_t SLOTS = 5;

// Per-thread scratch so that a match allocates nothing once warmed up. Marks
// are stamped rather than cleared.
struct Scratch {
    // States waiting at each text position, kept in a ring: position p uses slot p % SLOTS.
    std::array<std::vector<std::uint32_t>, SLOTS> lists;
    // marks[slot][state] equals stamps[slot] when that state is already in the slot's list.
    std::array<std::vector<std::uint32_t>, SLOTS> marks;
    std::array<std::uint32_t, SLOTS> stamps{};
    std::uint32_t counter = 0;

    // Must run before each match. The memory is shared by all globs matched on this thread, so
    // marks only grow, lists left over from an early return are emptied, and fresh stamps cancel
    // the marks of the previous glob.
    void prepare(std::size_t node_count) {
        for (auto& m : marks)
            if (m.size() < node_count) m.resize(node_count, 0);
        for (auto& l : lists) l.clear();
        for (auto& s : stamps) s = next_stamp();
    }

    std::uint32_t next_stamp() {
        // Stamp 0 is reserved for "not marked", the value new marks get. When the counter wraps,
        // all marks are zeroed, or an old one could equal a reused stamp and make add() drop a
        // state.
        if (++counter == 0) {
            for (auto& m : marks) std::fill(m.begin(), m.end(), 0);
            counter = 1;
        }
        return counter;
    }

    void add(std::size_t slot, std::uint32_t state) {
        auto& mark = marks[slot][state];
        // Without this test, states reached by several routes would be listed and expanded
        // repeatedly, and patterns with many stars would cost far more.
        if (mark == stamps[slot]) return;
        mark = stamps[slot];
        lists[slot].push_back(state);
    }
};

}  // namespace

bool Glob::CharClass::contains(std::uint32_t code_point) const {
    bool found = false;
    for (const auto& r : ranges) {
        if (code_point >= r.low && code_point <= r.high) {
            found = true;
            break;
        }
    }
    // Negation flips the result for every character not listed, including "/" and malformed bytes:
    // "[!a]" accepts both.
    return found != negated;
}

Result<Glob> Glob::compile(std::string_view pattern) {
    Parser parser(pattern);
    TRY(parser.parse());
    std::vector<Token> tokens = parser.take_tokens();

    Glob glob;
    const std::size_t n = tokens.size();
    auto kind_at = [&](std::size_t i) { return tokens[i].kind; };
    // Must come first: it also takes the empty pattern, so the tests below can read tokens 0 and n
    // - 1.
    if (all_literal(tokens, 0, n)) {
        glob.m_shape = Shape::Literal;
        glob.m_literal = literal_text(tokens, 0, n);
        return glob;
    }
    if (n == 1 && kind_at(0) == Token::Kind::Star) {
        glob.m_shape = Shape::Everything;
        return glob;
    }
    if (kind_at(0) == Token::Kind::Star && all_literal(tokens, 1, n)) {
        glob.m_shape = Shape::Suffix;
        glob.m_literal = literal_text(tokens, 1, n);
        return glob;
    }
    if (kind_at(n - 1) == Token::Kind::Star && all_literal(tokens, 0, n - 1)) {
        glob.m_shape = Shape::Prefix;
        glob.m_literal = literal_text(tokens, 0, n - 1);
        return glob;
    }
    if (kind_at(0) == Token::Kind::RecursivePrefix && n > 1 && all_literal(tokens, 1, n)) {
        glob.m_shape = Shape::AnyDepthLiteral;
        // Appended rather than built with "/" + text: GCC 12 misreads the
        // latter's in-place insert as an overlapping copy (-Wrestrict).
        glob.m_literal.reserve(n);
        glob.m_literal.push_back('/');
        glob.m_literal += literal_text(tokens, 1, n);
        return glob;
    }

    glob.m_shape = Shape::Automaton;
    // Only this shape can contain classes. The list moves over unchanged, so the indexes in the
    // tokens stay right.
    glob.m_classes = parser.take_classes();
    Builder builder(glob.m_nodes);
    const std::uint32_t accept = builder.match();
    // Built back to front, so the accepting node has index 0 and the start is whatever sequence()
    // returns, not the first node.
    glob.m_start = builder.sequence(tokens, accept);
    return glob;
}

bool Glob::matches(std::string_view text) const {
    switch (m_shape) {
        case Shape::Literal:
            return text == m_literal;
        case Shape::Suffix:
            return text.ends_with(m_literal);
        case Shape::Prefix:
            return text.starts_with(m_literal);
        case Shape::AnyDepthLiteral:
            // m_literal holds "/name": "name" itself, or "name" after any folder.
            return text.ends_with(m_literal) || text == std::string_view(m_literal).substr(1);
        case Shape::Everything:
            return true;
        case Shape::Automaton:
            return run_automaton(text);
    }
    return false;
}

// Advances all possible states together instead of trying one path and backing up, so each
// position costs at most a pass over the node list.
bool Glob::run_automaton(std::string_view text) const {
    thread_local Scratch scratch;
    scratch.prepare(m_nodes.size());
    scratch.add(0, m_start);

    const std::size_t len = text.size();
    // Goes one past the last byte on purpose: a match is recognised only at pos == len, after the
    // final splits have been followed.
    for (std::size_t pos = 0; pos <= len; ++pos) {
        // Steps of 1 to 4 bytes land in one of the other slots. From position 7 (slot 2) a 4-byte
        // character leads to position 11, slot 1.
        const std::size_t slot = pos % SLOTS;
        auto& list = scratch.lists[slot];
        // The list grows while it is walked: that is the epsilon closure.
        for (std::size_t k = 0; k < list.size(); ++k) {
            const Node& node = m_nodes[list[k]];
            switch (node.op) {
                case Node::Op::Match:
                    // Accepting earlier would turn the anchored match into a prefix match; here
                    // the state simply dies.
                    if (pos == len) return true;
                    break;
                case Node::Op::Split:
                    scratch.add(slot, node.next);
                    scratch.add(slot, node.alt);
                    break;
                case Node::Op::Byte:
                    if (pos < len && static_cast<std::uint8_t>(text[pos]) == node.byte)
                        scratch.add((pos + 1) % SLOTS, node.next);
                    break;
                case Node::Op::AnyByte:
                    if (pos < len) scratch.add((pos + 1) % SLOTS, node.next);
                    break;
                case Node::Op::AnyChar:
                    if (pos < len)
                        scratch.add((pos + decode_char(text, pos).length) % SLOTS, node.next);
                    break;
                case Node::Op::Class:
                    if (pos < len) {
                        // The class sees the whole character, and the next state waits behind its
                        // last byte. For Class nodes `alt` is an index into m_classes, not a
                        // second branch.
                        const Decoded d = decode_char(text, pos);
                        if (m_classes[node.alt].contains(d.code_point))
                            scratch.add((pos + d.length) % SLOTS, node.next);
                    }
                    break;
            }
        }
        // This slot serves position pos + SLOTS next. Without a new stamp the old marks would hide
        // states that have to be added there.
        list.clear();
        scratch.stamps[slot] = scratch.next_stamp();
        bool alive = false;
        // All slots count, not just the next one: after a 3-byte character, positions pos + 1 and
        // pos + 2 may be empty while pos + 3 still holds a state.
        for (const auto& l : scratch.lists) alive = alive || !l.empty();
        if (!alive) return false;
    }
    return false;
}

ExclusionMatcher::ExclusionMatcher() = default;
ExclusionMatcher::~ExclusionMatcher() = default;
ExclusionMatcher::ExclusionMatcher(ExclusionMatcher&&) noexcept = default;
ExclusionMatcher& ExclusionMatcher::operator=(ExclusionMatcher&&) noexcept = default;

Result<ExclusionMatcher> ExclusionMatcher::create(const std::vector<std::string>& patterns) {
    ExclusionMatcher matcher;
    matcher.m_globs.reserve(patterns.size());
    // Stops at the first pattern that fails; the globs compiled so far are dropped with the local
    // matcher.
    for (const auto& pattern : patterns) {
        auto glob = Glob::compile(pattern);
        if (!glob) {
            return make_error(
                "Invalid exclusion pattern '" + pattern + "': " + glob.error().message,
                ErrorKind::InvalidInput);
        }
        matcher.m_globs.push_back(std::move(glob).value());
    }
    return matcher;
}

// Tries the globs in turn until one matches, so order affects speed but not the answer. An empty
// set matches nothing.
bool ExclusionMatcher::matches(std::string_view text) const {
    for (const auto& glob : m_globs)
        if (glob.matches(text)) return true;
    return false;
}

Result<ExclusionMatcher> build_exclusion_matcher(const std::vector<std::string>& patterns) {
    return ExclusionMatcher::create(patterns);
}

// With the pattern "node_modules", "src/node_modules/x.js" fails as a whole path but is excluded
// by its second component.
bool should_exclude(std::string_view relative_path, const ExclusionMatcher& matcher) {
    if (matcher.empty()) return false;
    if (matcher.matches(relative_path)) return true;
    std::size_t pos = 0;
    if (relative_path.starts_with('/')) {
        // The root counts as a component of its own, as it does in std::filesystem::path, and the
        // loop then starts behind it.
        if (matcher.matches("/")) return true;
        pos = 1;
    }
    bool first = true;
    // A trailing slash leaves pos equal to the size and gives one empty component, which is
    // skipped. After the last component pos is size + 1, which ends the loop.
    while (pos <= relative_path.size()) {
        std::size_t end = relative_path.find('/', pos);
        if (end == std::string_view::npos) end = relative_path.size();
        const std::string_view component = relative_path.substr(pos, end - pos);
        // "a//b" and "a/./b" name the same place as "a/b"; a leading "." stays,
        // as it does in any path's list of components.
        const bool skip = component.empty() || (component == "." && !first);
        if (!skip && matcher.matches(component)) return true;
        first = false;
        pos = end + 1;
    }
    return false;
}

bool should_exclude(const std::filesystem::path& relative_path, const ExclusionMatcher& matcher) {
    // Passes the path's own bytes without conversion or copy; the view is needed only for this
    // call.
    return should_exclude(std::string_view(relative_path.native()), matcher);
}

}  // namespace fv::engine
