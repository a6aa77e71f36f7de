#include "providers/mime/QuotedPrintable.h"

#include <cstring>

#include "providers/mime/TextRules.h"

namespace norl::mime {

Bytes QuotedPrintable::decode(std::string_view in, bool underscoreIsSpace) {
  // Output never exceeds the input: write through a pointer, then cut to size.
  Bytes out;
  out.resize(in.size());
  char* w = out.data();
  const char* p = in.data();
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    // Copy the run up to the next "=" (or "_") in one go.
    size_t j = i;
    if (underscoreIsSpace) {
      while (j < n && in[j] != '=' && in[j] != '_') ++j;
    } else {
      const void* eq = std::memchr(p + i, '=', n - i);
      j = eq ? static_cast<size_t>(static_cast<const char*>(eq) - p) : n;
    }
    std::memcpy(w, p + i, j - i);
    w += j - i;
    i = j;
    if (i >= n) break;
    if (in[i] == '_') {
      *w++ = ' ';
      ++i;
      continue;
    }
    // At "=": look past spaces and tabs for a soft line break or the end of the data.
    size_t k = i + 1;
    while (k < n && (in[k] == ' ' || in[k] == '\t')) ++k;
    if (k >= n) break;
    if (in[k] == '\n') {
      i = k + 1;
      continue;
    }
    if (in[k] == '\r' && k + 1 < n && in[k + 1] == '\n') {
      i = k + 2;
      continue;
    }
    const int hi = i + 1 < n ? detail::hexValue(static_cast<unsigned char>(in[i + 1])) : -1;
    const int lo = i + 2 < n ? detail::hexValue(static_cast<unsigned char>(in[i + 2])) : -1;
    if (hi >= 0 && lo >= 0) {
      *w++ = static_cast<char>(hi * 16 + lo);
      i += 3;
      continue;
    }
    *w++ = '=';
    ++i;
  }
  out.resize(static_cast<size_t>(w - out.data()));
  return out;
}

std::string QuotedPrintable::encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 8);
  size_t lineStart = 0;
  bool firstLine = true;
  const size_t n = text.size();
  while (true) {
    // A line ends at CR LF, a lone CR or a lone LF; the text's last line may be empty.
    size_t e = lineStart;
    while (e < n && text[e] != '\r' && text[e] != '\n') ++e;
    if (!firstLine) out += "\r\n";
    firstLine = false;
    size_t outLine = 0;  // characters on the current output line
    for (size_t i = lineStart; i < e; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      char piece[3];
      size_t len;
      const bool last = i + 1 == e;
      if (c == '.' && outLine == 0) {
        piece[0] = '=', piece[1] = '2', piece[2] = 'E', len = 3;
      } else if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
        piece[0] = static_cast<char>(c), len = 1;
      } else {
        piece[0] = '=', piece[1] = kHex[c >> 4], piece[2] = kHex[c & 15], len = 3;
      }
      if (outLine + len > 75) {
        out += "=\r\n";
        outLine = 0;
      }
      out.append(piece, len);
      outLine += len;
    }
    if (e >= n) break;
    lineStart = (text[e] == '\r' && e + 1 < n && text[e + 1] == '\n') ? e + 2 : e + 1;
  }
  return out;
}

}  // namespace norl::mime
