#include "providers/mime/Uuencode.h"

namespace norl::mime {

namespace {

// A character's six bits: ' ' and '`' both stand for zero.
unsigned sextet(char c) {
  return (static_cast<unsigned char>(c) - 32u) & 63u;
}

}  // namespace

Bytes Uuencode::decode(std::string_view text) {
  size_t at = 0;
  bool begun = false;
  // The "begin" line: at the start of the text or of a line.
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(at, end - at).starts_with("begin ")) {
      at = end + 1;
      begun = true;
      break;
    }
    at = end + 1;
  }
  if (!begun) return Bytes(text);

  Bytes out;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "end") break;
    if (line.empty()) continue;
    const size_t length = sextet(line[0]);
    if (length == 0) continue;  // the empty line before "end"
    // Each four characters carry three bytes; the line says how many of them count.
    size_t written = 0;
    for (size_t i = 1; i < line.size() && written < length; i += 4) {
      auto at4 = [&](size_t k) { return k < line.size() ? sextet(line[k]) : 0u; };
      const unsigned v = (at4(i) << 18) | (at4(i + 1) << 12) | (at4(i + 2) << 6) | at4(i + 3);
      for (int shift = 16; shift >= 0 && written < length; shift -= 8, ++written)
        out.push_back(static_cast<char>((v >> shift) & 0xff));
    }
  }
  return out;
}

}  // namespace norl::mime
