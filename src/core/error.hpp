#pragma once
// Errors are values: a message with a chain of context lines, outermost first, and optionally the kind of
// failure, for callers that act on what happened rather than show it.
#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velmora::core {

// An enum whose values are the kinds of one domain; `error_domain(E)`, found beside the enum, names the domain.
template <class E>
concept ErrorEnum = std::is_enum_v<E> && requires(E e) {
    { error_domain(e) } -> std::convertible_to<std::string_view>;
};

// What a failure was, as data: a domain ("cloud_api", "runtime", ...) and a code within it. Code reads this,
// never the message, to learn what happened.
struct ErrorKind {
    std::string_view domain;  // a literal: kinds are constants of their domain
    int code = 0;

    constexpr ErrorKind(std::string_view domain, int code) : domain(domain), code(code) {}
    template <ErrorEnum E>
    constexpr ErrorKind(E e) : domain(error_domain(e)), code(static_cast<int>(e)) {}

    bool operator==(const ErrorKind&) const = default;
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }
    Error(ErrorKind kind, std::string message) : kind_(kind) { chain_.push_back(std::move(message)); }

    // The system's reason for a failed call, e.g. from_errno(errno).
    static Error from_errno(int err);

    // Adds an outer line: "reading config file" over "No such file or directory".
    Error& context(std::string line) & {
        chain_.insert(chain_.begin(), std::move(line));
        return *this;
    }
    Error&& context(std::string line) && {
        chain_.insert(chain_.begin(), std::move(line));
        return std::move(*this);
    }

    // The outermost line: what a page or a caller shows.
    const std::string& outermost() const;
    // The innermost line: the original reason.
    const std::string& root() const;
    // Every line joined by ": ", outermost first.
    std::string full() const;
    const std::vector<std::string>& chain() const { return chain_; }

    // The kind stays through context lines and copies; an error has at most one, the last one given.
    const std::optional<ErrorKind>& kind() const { return kind_; }
    bool is(ErrorKind kind) const { return kind_ == kind; }
    // The kind as its domain's enum, when it is of that domain.
    template <ErrorEnum E>
    std::optional<E> kind_as() const {
        if (!kind_ || kind_->domain != error_domain(E{})) return std::nullopt;
        return static_cast<E>(kind_->code);
    }
    Error& with_kind(ErrorKind kind) & {
        kind_ = kind;
        return *this;
    }
    Error&& with_kind(ErrorKind kind) && {
        kind_ = kind;
        return std::move(*this);
    }

    bool operator==(const Error&) const = default;

private:
    std::vector<std::string> chain_;
    std::optional<ErrorKind> kind_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

template <class... A>
std::unexpected<Error> failf(fmt::format_string<A...> f, A&&... args) {
    return std::unexpected(Error(fmt::format(f, std::forward<A>(args)...)));
}
template <class... A>
std::unexpected<Error> failf(ErrorKind kind, fmt::format_string<A...> f, A&&... args) {
    return std::unexpected(Error(kind, fmt::format(f, std::forward<A>(args)...)));
}

// Adds a context line to the error of a result, if any.
template <class T>
Result<T> with_context(Result<T> r, std::string line) {
    if (!r) r.error().context(std::move(line));
    return r;
}

}  // namespace velmora::core

#define VELMORA_CAT_(a, b) a##b
#define VELMORA_CAT(a, b) VELMORA_CAT_(a, b)

// VTRY(auto x, expr): evaluates a Result, returns its error, else binds its value.
#define VTRY(decl, expr) VTRY_IMPL_(decl, expr, VELMORA_CAT(vtry_r_, __LINE__), return)
// VCO_TRY: the same inside a coroutine.
#define VCO_TRY(decl, expr) VTRY_IMPL_(decl, expr, VELMORA_CAT(vtry_r_, __LINE__), co_return)
#define VTRY_IMPL_(decl, expr, tmp, ret)                                  \
    auto tmp = (expr);                                                    \
    if (!tmp) ret std::unexpected(std::move(tmp).error());                \
    decl = std::move(*tmp)

// VTRY_VOID(expr): for a Result<void>.
#define VTRY_VOID(expr) VTRY_VOID_IMPL_(expr, VELMORA_CAT(vtry_r_, __LINE__), return)
#define VCO_TRY_VOID(expr) VTRY_VOID_IMPL_(expr, VELMORA_CAT(vtry_r_, __LINE__), co_return)
#define VTRY_VOID_IMPL_(expr, tmp, ret)                                   \
    auto tmp = (expr);                                                    \
    if (!tmp) ret std::unexpected(std::move(tmp).error())
