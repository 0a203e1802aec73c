#pragma once
// The external-thread wire format: the tool-independent records into which the adapters turn the
// agent tools' own session files, shared by the adapters, the daemon channel, the pages and the
// session events that carry some of them.
//
// Every record has a declared-order writer (`to_json`, whose compact text is the record's text
// form) and a generic writer with sorted keys (`to_value`). The records a session event carries
// also stream straight into a text buffer (`append_json`). Readers go through core::json's
// `read<T>`: unknown keys are ignored, a repeated key is refused. One description of each record
// in thread_records.cpp drives them all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::model {

// ---- Unit enumerations: written as the bare name ----

enum class ApprovalKind : uint8_t { Primary, Safe, Danger };
enum class ThreadStatus : uint8_t { Thinking, Executing, Waiting, RateLimited, Done };
enum class DisplayLayer : uint8_t { Primary, Activity, Trace };
enum class Severity : uint8_t { Info, Warn, Error };

std::string_view name_of(ApprovalKind k);
std::string_view name_of(ThreadStatus s);
std::string_view name_of(DisplayLayer l);
std::string_view name_of(Severity s);

// The names, in the order of the values; read as the name or {"<name>": null}.
constexpr auto describe(const ApprovalKind*) {
    return core::json::unit_enum<ApprovalKind>("primary", "safe", "danger").expecting("enum ApprovalKind");
}
constexpr auto describe(const ThreadStatus*) {
    return core::json::unit_enum<ThreadStatus>("thinking", "executing", "waiting", "rate_limited", "done")
        .expecting("enum ThreadStatus");
}
constexpr auto describe(const DisplayLayer*) {
    return core::json::unit_enum<DisplayLayer>("primary", "activity", "trace").expecting("enum DisplayLayer");
}
constexpr auto describe(const Severity*) {
    return core::json::unit_enum<Severity>("info", "warn", "error").expecting("enum Severity");
}

// ---- Records ----

// One choice offered with an approval request.
struct ApprovalOption {
    std::string id;     // sent back when the option is chosen
    std::string label;  // what the page shows
    ApprovalKind kind = ApprovalKind::Safe;

    bool operator==(const ApprovalOption&) const = default;
};

// The state of a thread's source at one moment, so that a reader can tell whether it changed.
struct ThreadIdentity {
    std::string fingerprint;
    uint64_t size = 0;

    // {"fallback", 0}: for sources that cannot tell one (thread_hints.cpp).
    static ThreadIdentity fallback();

    bool operator==(const ThreadIdentity&) const = default;
};

// One part of a message's content: "input_text", "output_text" (both with `text`) or
// "input_image" (with `image_url`).
struct ContentPart {
    enum class Type : uint8_t { InputText, OutputText, InputImage };
    Type type = Type::InputText;
    std::string text;  // the image's address for InputImage ("image_url" on the wire)

    // The texts joined by line feeds, images skipped; a leading empty text adds no separator
    // (thread_hints.cpp).
    static std::string flatten_text(const std::vector<ContentPart>& parts);

    bool operator==(const ContentPart&) const = default;
};

struct ReasoningSummary {
    std::string text;

    bool operator==(const ReasoningSummary&) const = default;
};

// One entry of a thread, tagged by "type". The optional members (`at`, a call's `call_id`) are
// left out when absent.
struct ThreadItem {
    struct Message {
        std::string role;
        std::vector<ContentPart> content;
        std::optional<std::string> at;
        bool operator==(const Message&) const = default;
    };
    struct Reasoning {
        std::vector<ReasoningSummary> summary;
        std::optional<std::string> at;
        bool operator==(const Reasoning&) const = default;
    };
    struct FunctionCall {
        std::string name;
        nlohmann::json arguments;
        std::optional<std::string> call_id;
        std::optional<std::string> at;
        bool operator==(const FunctionCall&) const = default;
    };
    struct FunctionCallOutput {
        std::string call_id;
        std::string output;
        std::optional<std::string> at;
        bool operator==(const FunctionCallOutput&) const = default;
    };
    struct Other {
        std::string kind;
        nlohmann::json payload;
        std::optional<std::string> at;
        bool operator==(const Other&) const = default;
    };

    std::variant<Message, Reasoning, FunctionCall, FunctionCallOutput, Other> value;

    // "message", "reasoning", "function_call", "function_call_output", "other".
    std::string_view type_name() const;
    const std::optional<std::string>& at() const;

    bool operator==(const ThreadItem&) const = default;
};

// How a page shows an item. Every key is optional on reading.
struct DisplayHint {
    DisplayLayer layer = DisplayLayer::Activity;
    Severity severity = Severity::Info;
    std::string summary;
    std::optional<std::string> group_key;  // left out when absent
    bool promote = false;

    // The hint a page shows for `item` (thread_hints.cpp).
    static DisplayHint infer_for(const ThreadItem& item);

    bool operator==(const DisplayHint&) const = default;
};

// An item with its hint: the item's members ("type" first), then "display".
struct EnvelopedThreadItem {
    ThreadItem item;
    DisplayHint display;

    // The item with DisplayHint::infer_for of it (thread_hints.cpp).
    static EnvelopedThreadItem from_item(ThreadItem item);

    bool operator==(const EnvelopedThreadItem&) const = default;
};

// One external thread as an adapter lists it. Absent optional values are written as null.
struct ThreadInfo {
    std::string id;
    std::optional<std::string> title;
    std::optional<std::string> cwd;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    bool archived = false;
    std::string runtime_kind;
    std::string source_path;
    std::optional<std::string> state;

    bool operator==(const ThreadInfo&) const = default;
};

// New items of a thread after `from_offset`, or the whole thread when `reset`.
struct ThreadDelta {
    std::string thread_id;
    ThreadIdentity identity;
    uint64_t from_offset = 0;
    uint64_t new_offset = 0;
    std::vector<EnvelopedThreadItem> items;
    bool reset = false;

    bool operator==(const ThreadDelta&) const = default;
};

// One page of a thread's items.
struct ThreadPage {
    std::vector<ThreadItem> items;
    uint64_t total = 0;
    uint64_t start_index = 0;

    bool operator==(const ThreadPage&) const = default;
};

// One element of a user turn: "input_text" with `text`, or "input_image" with `url`.
struct TurnInputItem {
    enum class Type : uint8_t { InputText, InputImage };
    Type type = Type::InputText;
    std::string text;  // the image's address for InputImage ("url" on the wire)

    bool operator==(const TurnInputItem&) const = default;
};

// ---- Writers ----
// to_json: declared key order (compact() of it is the record's text form); to_value: a generic
// value with sorted keys.

nlohmann::ordered_json to_json(ApprovalKind k);
nlohmann::json to_value(ApprovalKind k);
nlohmann::ordered_json to_json(ThreadStatus s);
nlohmann::json to_value(ThreadStatus s);
nlohmann::ordered_json to_json(DisplayLayer l);
nlohmann::json to_value(DisplayLayer l);
nlohmann::ordered_json to_json(Severity s);
nlohmann::json to_value(Severity s);
nlohmann::ordered_json to_json(const ApprovalOption& o);
nlohmann::json to_value(const ApprovalOption& o);
nlohmann::ordered_json to_json(const ThreadIdentity& i);
nlohmann::json to_value(const ThreadIdentity& i);
nlohmann::ordered_json to_json(const ContentPart& p);
nlohmann::json to_value(const ContentPart& p);
nlohmann::ordered_json to_json(const ReasoningSummary& r);
nlohmann::json to_value(const ReasoningSummary& r);
nlohmann::ordered_json to_json(const ThreadItem& item);
nlohmann::json to_value(const ThreadItem& item);
nlohmann::ordered_json to_json(const DisplayHint& d);
nlohmann::json to_value(const DisplayHint& d);
nlohmann::ordered_json to_json(const EnvelopedThreadItem& e);
nlohmann::json to_value(const EnvelopedThreadItem& e);
nlohmann::ordered_json to_json(const ThreadInfo& t);
nlohmann::json to_value(const ThreadInfo& t);
nlohmann::ordered_json to_json(const ThreadDelta& d);
nlohmann::json to_value(const ThreadDelta& d);
nlohmann::ordered_json to_json(const ThreadPage& p);
nlohmann::json to_value(const ThreadPage& p);
nlohmann::ordered_json to_json(const TurnInputItem& t);
nlohmann::json to_value(const TurnInputItem& t);

// Streams the text form into `out`, the same text as compact(to_json(x)).
void append_json(std::string& out, ThreadStatus s);
void append_json(std::string& out, const ApprovalOption& o);
void append_json(std::string& out, const ThreadIdentity& i);
void append_json(std::string& out, const ContentPart& p);
void append_json(std::string& out, const ReasoningSummary& r);
void append_json(std::string& out, const DisplayHint& d);
void append_json(std::string& out, const EnvelopedThreadItem& e);

}  // namespace velmora::model

// ---- Readers ----
// Struct records come as objects or as arrays of their fields; tagged records (ThreadItem,
// ContentPart, TurnInputItem) and EnvelopedThreadItem only as objects, "type" anywhere in them.
// Unit enumerations as their name, or {"<name>": null}.

VELMORA_DECLARE_READERS(velmora::model, ApprovalOption, ThreadIdentity, ContentPart, ReasoningSummary, ThreadItem,
                        DisplayHint, EnvelopedThreadItem, TurnInputItem)
