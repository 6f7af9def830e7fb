// The project's one strict JSON reader. It hands out a text's tokens one at a
// time, so a caller keeps what it reads and skips the rest without building it.
//
// Its rules (RFC 8259): one value, white space (space, tab, line feed,
// carriage return) around it and nothing else, not even a NUL; UTF-8 only;
// nesting at most kJsonMaxDepth containers deep; no lone surrogate escapes;
// no number beyond the range of a double (one too small for it reads as
// zero). A byte-order mark is refused unless the options allow it. Keys are
// not checked for duplicates: what a repeated key means is the caller's rule.
//
// Iterative: no input makes it recurse, and every token costs time linear in
// its length, checked or skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace qelt {

inline constexpr std::size_t kJsonMaxDepth = 128;

// A number as the reader holds it: a non-negative integer that fits 64
// unsigned bits (minus zero included), a negative one that fits 64 signed
// bits, or a double (any number written with a fraction or an exponent, and
// any integer too large for the other two kinds).
struct JsonNumber {
    enum class Kind : std::uint8_t { Unsigned, Negative, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;  // Unsigned
    std::int64_t i = 0;   // Negative
    double f = 0.0;       // Float
};

struct JsonReaderOptions {
    // Skip one leading UTF-8 byte-order mark, as files written by some
    // editors carry one.
    bool allow_bom = false;
};

class JsonReader {
public:
    enum class Token : std::uint8_t {
        ObjectStart,
        ObjectEnd,
        ArrayStart,
        ArrayEnd,
        Key,  // a member's name; its value follows
        String,
        Number,
        True,
        False,
        Null,
        End,    // the value is complete and nothing but white space follows
        Error,  // the text is not JSON; every later call says so again
    };

    // Reads `text` in place: it must outlive the reader.
    explicit JsonReader(std::string_view text, JsonReaderOptions options = {});

    Token next();

    // Reads past the next value, however deep, checking it as next() would.
    bool skip_value();
    // Reads past the rest of the innermost open container, its end included.
    bool skip_container();

    // The text of the last Key or String token, escapes decoded. It stays
    // valid until the next call.
    std::string_view string();
    // The value of the last Number token.
    JsonNumber number() const;
    // The last Number token as written.
    std::string_view number_text() const { return {token_begin_, token_end_}; }

    // Containers open around the reading position.
    std::size_t depth() const { return depth_; }
    bool failed() const { return state_ == State::Failed; }

private:
    enum class State : std::uint8_t { Value, FirstValue, FirstKey, Key, AfterValue, Done, Failed };

    Token fail();
    Token value();
    Token close(bool object);
    bool scan_number();
    bool number_in_range() const;

    const char* p_;
    const char* end_;
    const char* token_begin_ = nullptr;  // the last String, Key or Number token's
    const char* token_end_ = nullptr;    // text, quotes excluded
    bool escaped_ = false;               // the last string holds a backslash
    bool integral_ = true;               // the last number has no fraction or exponent
    State state_ = State::Value;
    std::size_t depth_ = 0;
    bool object_[kJsonMaxDepth] = {};  // whether each open container is an object
    std::string decoded_;
};

// Builds, as a JSON library value, the value whose first token `reader` has
// just returned; false when the text is not JSON. A later duplicate key
// replaces an earlier one.
bool build_json_value(JsonReader& reader, JsonReader::Token first, nlohmann::json& out);

}  // namespace qelt
