// Exclusion patterns: a job's glob patterns compiled once into a matcher that
// tells which paths below a source (or a backup folder) to leave out.
//
// Glob rules (matched on raw bytes, anchored, case-sensitive):
//   *        any run of bytes, "/" included
//   ?        any one character ("/" included); a byte that does not start a
//            well-formed UTF-8 sequence counts as one character
//   [..]     a character class; "!" or "^" after "[" negates it, "a-z" is a
//            range, a "]" right after the opening (or the negation) is literal
//   {a,b}    alternatives (not nested)
//   \x       the character x, literally
//   **       as a whole segment: "**/x" matches x at any depth, "x/**"
//            everything below x, "a/**/b" any number of folders between a and
//            b, "**" alone everything; elsewhere it is the same as "*"
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace fv::engine {

// One compiled pattern. Exposed only so that ExclusionMatcher can hold it by
// value.
class Glob {
public:
    // Either a glob or the matcher's description of the fault.
    static Result<Glob> compile(std::string_view pattern);
    bool matches(std::string_view text) const;

    // How a pattern is tested; most patterns need no automaton at all.
    enum class Shape : std::uint8_t {
        Literal,          // "node_modules": equal bytes
        Suffix,           // "*.log": ends with
        Prefix,           // "build*": starts with
        AnyDepthLiteral,  // "**/.git": equal, or ends with "/.git"
        Everything,       // "*", "**"
        Automaton,
    };
    Shape shape() const { return m_shape; }

    struct Node;
    struct ClassRange {
        std::uint32_t low = 0;
        std::uint32_t high = 0;
    };
    struct CharClass {
        bool negated = false;
        std::vector<ClassRange> ranges;
        bool contains(std::uint32_t code_point) const;
    };

private:
    bool run_automaton(std::string_view text) const;

    Shape m_shape = Shape::Automaton;
    std::string m_literal;  // the text compared by the non-automaton shapes
    std::vector<Node> m_nodes;
    std::vector<CharClass> m_classes;
    std::uint32_t m_start = 0;
};

struct Glob::Node {
    enum class Op : std::uint8_t { Byte, AnyByte, AnyChar, Class, Split, Match };
    Op op = Op::Match;
    std::uint8_t byte = 0;
    std::uint32_t next = 0;  // Byte, AnyByte, AnyChar, Class; first branch of Split
    std::uint32_t alt = 0;   // second branch of Split; class index of Class
};

// The compiled set of one job's patterns. Immutable once built; safe to read
// from several threads at once.
class ExclusionMatcher {
public:
    ExclusionMatcher();
    ~ExclusionMatcher();
    ExclusionMatcher(ExclusionMatcher&&) noexcept;
    ExclusionMatcher& operator=(ExclusionMatcher&&) noexcept;
    ExclusionMatcher(const ExclusionMatcher&) = delete;
    ExclusionMatcher& operator=(const ExclusionMatcher&) = delete;

    // Compiles every pattern, in order. The first one that does not compile
    // gives "Invalid exclusion pattern '{pattern}': {fault}".
    static Result<ExclusionMatcher> create(const std::vector<std::string>& patterns);

    // True when some pattern matches the whole of `text`.
    bool matches(std::string_view text) const;
    bool empty() const { return m_globs.empty(); }

private:
    std::vector<Glob> m_globs;
};

// The job-facing name of ExclusionMatcher::create.
Result<ExclusionMatcher> build_exclusion_matcher(const std::vector<std::string>& patterns);

// Whether `relative_path` (relative to the folder the patterns apply to: a
// source, or a backup folder at restore) is excluded: the set matches the
// whole path or any single component of it. Components are taken on raw
// bytes, so names that are not valid UTF-8 are tested like any other.
bool should_exclude(std::string_view relative_path, const ExclusionMatcher& matcher);
bool should_exclude(const std::filesystem::path& relative_path, const ExclusionMatcher& matcher);

}  // namespace fv::engine
