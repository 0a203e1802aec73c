/*
 * Parses JSON text through a SAX builder that counts nesting and stops once the limit is passed,
 * then reads the result leniently. parse hands its tree to the caller; member and the functions
 * built on it answer a missing key or another type with nullptr, nullopt or a shared null. The
 * pointers and references they return lead into the caller's value, so it must outlive them and
 * stay unchanged.
 */
#include "core/lenient_json.hpp"

#include <spdlog/spdlog.h>

#include "core/json.hpp"
#include "core/log.hpp"

namespace velmora::core::lenient {

// Room for the records an event wraps around a value taken from a tool, within the strict reader's limit.
static_assert(kMaxDepth + 8 < core::json::ParseOptions{}.max_depth);

namespace {

using nlohmann::json;

// nlohmann's own tree builder, with the nesting counted: opening a level past the limit stops the parse
// before anything deeper is built (the parser itself keeps its levels on the heap, not on the stack).
class DepthLimitedBuilder {
public:
    DepthLimitedBuilder(json& out, size_t max_depth) : dom_(out, false), max_depth_(max_depth) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
    bool string(json::string_t& v) { return dom_.string(v); }
    bool binary(json::binary_t& v) { return dom_.binary(v); }
    bool key(json::string_t& v) { return dom_.key(v); }
    bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        // Kept for parse to return instead of being thrown. The parser calls this for malformed
        // text but not when open() refuses a level, so error_ is empty in that case.
        error_ = e.what();
        return false;
    }

    bool too_deep() const { return too_deep_; }
    const std::string& error() const { return error_; }

private:
    bool open() {
        // Counts before it compares: with a limit of 2, [[1]] passes, while the third bracket of
        // [[[1]]] makes 3 and returns false, which ends the parse. Arrays and objects share the
        // counter, and closing one takes its level off, so siblings do not add up.
        if (++depth_ <= max_depth_) return true;
        too_deep_ = true;
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    size_t max_depth_;
    size_t depth_ = 0;
    bool too_deep_ = false;
    std::string error_;
};

const json& null_json() {
    // Static, so that the reference member_or_null returns for an absent key stays valid.
    static const json null;
    return null;
}

}  // namespace

Result<json> parse(std::string_view text, std::string_view source, size_t max_depth) {
    json out;
    DepthLimitedBuilder builder(out, max_depth);
    if (json::sax_parse(text.begin(), text.end(), &builder)) return out;
    // What was built up to the refusal is at most `max_depth` deep, so it goes away safely with `out`.
    if (builder.too_deep()) {
        spdlog::warn("json: skipping a value nested deeper than {} levels{}", max_depth, kv("source", source));
        return failf("JSON nested deeper than {} levels", max_depth);
    }
    return fail(builder.error().empty() ? std::string("not one JSON value") : builder.error());
}

const json* member(const json& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

const json* member(const json* v, std::string_view key) { return v ? member(*v, key) : nullptr; }

const json& member_or_null(const json& v, std::string_view key) {
    const json* m = member(v, key);
    return m ? *m : null_json();
}

const std::string* string_ptr(const json* v) {
    if (!v || !v->is_string()) return nullptr;
    return v->get_ptr<const std::string*>();
}

std::optional<std::string> string_value(const json* v) {
    if (const std::string* s = string_ptr(v)) return *s;
    return std::nullopt;
}

std::optional<std::string> string_member(const json& v, std::string_view key) { return string_value(member(v, key)); }

std::optional<int64_t> integer_value(const json* v) {
    // True for signed and unsigned alike. The parser stores non-negative integers as unsigned, so
    // 9223372036854775807 passes the range check below and 9223372036854775808 gives nullopt. 1.0
    // is a float and gives nullopt here.
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) {
        auto u = v->get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    return v->get<int64_t>();
}

std::optional<int64_t> integer_member(const json& v, std::string_view key) { return integer_value(member(v, key)); }

// An indent of -1 keeps the text on one line. Without the replace handler dump throws on a string
// that is not valid UTF-8.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string output_text(const json* v) {
    if (!v || v->is_null()) return {};
    // Returned without quotes or escapes, which compact would add.
    if (v->is_string()) return v->get<std::string>();
    return compact(*v);
}

}  // namespace velmora::core::lenient
