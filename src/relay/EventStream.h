#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norl::relay {

// True when a Content-Type value names an event stream ("text/event-stream", any parameters).
[[nodiscard]] bool isEventStream(std::string_view contentType);

// The data of each "message" event of a whole event-stream body, in order: the JSON-RPC messages
// a Streamable HTTP server sends. Comments, ids, retry hints, other event types and events without
// data are left out; an event cut off by the end of the body still counts, so nothing is lost.
[[nodiscard]] std::vector<std::string> eventStreamMessages(std::string_view body);

}  // namespace norl::relay
