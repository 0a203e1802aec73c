/*
 * Builds a mirror batch's body as one string: the constructor writes the opening, events are
 * appended between begin_event and end_event or drop_event, and finish closes the list and hands
 * the text over.
 */
#include "cloud/sinks.hpp"

#include "core/json.hpp"

namespace velmora::cloud {

MirrorBatchWriter::MirrorBatchWriter(std::string_view client_session_id, size_t reserve) {
    text_.reserve(reserve);
    text_ += "{\"client_session_id\":";
    text_ += core::json::compact(nlohmann::json(std::string(client_session_id)));
    text_ += ",\"events\":[";
    head_ = text_.size();
    mark_ = head_;
}

// The mark is set before the comma, so drop_event removes the separator along with the event's
// text.
std::string& MirrorBatchWriter::begin_event() {
    mark_ = text_.size();
    if (events_ > 0) text_ += ',';
    return text_;
}

MirrorBatch MirrorBatchWriter::finish() {
    text_ += "]}";
    return {std::make_shared<const std::string>(std::move(text_)), events_};
}

}  // namespace velmora::cloud
