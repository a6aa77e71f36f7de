/*
 * Rewrites a server's answers on their way to the client so that header field names come quoted,
 * as Courier sends them. receive() cuts the inner stream into lines for quotedHeaderFields() and
 * copies literals untouched, while pending_ and literalLeft_ carry an unfinished line or literal
 * into the next call.
 */
#include "providers/imap/support/CourierForms.h"

#include <regex>

namespace norl::test {

// "HEADER.FIELDS (FROM TO)" becomes "HEADER.FIELDS ("FROM" "TO")"; a list already holding a quote
// does not match and stays as it is.
std::string quotedHeaderFields(const std::string& line) {
  static const std::regex fields(R"re((HEADER\.FIELDS(?:\.NOT)? \()([^)"]*)\))re",
                                 std::regex::icase);
  std::string out;
  auto from = line.cbegin();
  for (std::sregex_iterator it(line.begin(), line.end(), fields), end; it != end; ++it) {
    const auto& m = *it;
    out.append(from, m[0].first);
    out += m[1].str();
    std::string names = m[2].str();
    std::string quoted;
    size_t pos = 0;
    while (pos < names.size()) {
      const size_t next = std::min(names.find(' ', pos), names.size());
      if (next > pos) {
        if (!quoted.empty()) quoted += ' ';
        quoted += '"' + names.substr(pos, next - pos) + '"';
      }
      pos = next + 1;
    }
    out += quoted + ")";
    from = m[0].second;
  }
  out.append(from, line.cend());
  return out;
}

mime::Bytes CourierForms::receive() {
  std::string out;
  // An empty result would read as the peer's end, so a partial line alone keeps the loop reading.
  while (out.empty()) {
    const auto more = inner_->receive();
    if (more.empty()) {
      // The peer ended: what is left goes as it came.
      out = std::exchange(pending_, {});
      return out;
    }
    pending_.append(more.begin(), more.end());
    for (;;) {
      if (literalLeft_ > 0) {
        const size_t take = std::min(literalLeft_, pending_.size());
        out.append(pending_, 0, take);
        pending_.erase(0, take);
        literalLeft_ -= take;
        if (literalLeft_ > 0) break;
        continue;
      }
      const size_t end = pending_.find("\r\n");
      if (end == std::string::npos) break;
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 2);
      // A line ending in {N} announces N bytes of literal after it.
      static const std::regex literal(R"(\{(\d+)\+?\}$)");
      std::smatch m;
      // Set before the next turn, so that message bytes are never searched for line ends or
      // rewritten.
      if (std::regex_search(line, m, literal)) literalLeft_ = std::stoul(m[1].str());
      out += quotedHeaderFields(line) + "\r\n";
    }
  }
  return out;
}

}  // namespace norl::test
