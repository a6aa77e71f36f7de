/*
 * Recognizes an event-stream content type and pulls the message payloads out of a complete body.
 * eventStreamMessages() walks the body line by line, gathers data and event fields into shared
 * locals, and lets dispatch() emit and reset them at each blank line.
 */
#include "relay/EventStream.h"

#include <algorithm>
#include <cctype>

namespace norl::relay {

bool isEventStream(std::string_view contentType) {
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  constexpr std::string_view wanted = "text/event-stream";
  // wanted is lower case already, so only the header's side is lowered.
  return type.size() == wanted.size() &&
         std::equal(type.begin(), type.end(), wanted.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

std::vector<std::string> eventStreamMessages(std::string_view body) {
  // A leading UTF-8 byte order mark would otherwise become part of the first field name.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  std::vector<std::string> messages;
  std::string data, eventType;
  bool hasData = false;
  const auto dispatch = [&] {
    if (hasData && (eventType.empty() || eventType == "message")) {
      // Each data line added a line feed, so the last one goes: "data: a" and "data: b" give a and
      // b joined by one line feed.
      if (!data.empty() && data.back() == '\n') data.pop_back();
      if (!data.empty()) messages.push_back(data);
    }
    data.clear();
    eventType.clear();
    hasData = false;
  };

  size_t pos = 0;
  while (pos < body.size()) {
    // Lines end in CRLF, LF or CR alone.
    const size_t end = body.find_first_of("\r\n", pos);
    const std::string_view line =
        body.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end == std::string_view::npos) {
      pos = body.size();
    } else {
      // CRLF is skipped as one line end; counted as two, it would yield a blank line and dispatch
      // too early.
      pos = end + ((body[end] == '\r' && end + 1 < body.size() && body[end + 1] == '\n') ? 2 : 1);
    }

    if (line.empty()) {
      dispatch();
      continue;
    }
    if (line.front() == ':') continue;  // comment, e.g. a keep-alive
    const size_t colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "data") {
      data.append(value);
      data += '\n';
      hasData = true;
    } else if (field == "event") {
      eventType = value;
    }
  }
  dispatch();
  return messages;
}

}  // namespace norl::relay
