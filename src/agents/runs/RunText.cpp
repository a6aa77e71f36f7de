#include "agents/runs/RunText.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/util/Text.h"

namespace norl::runtext {

std::string decodeUtf8(std::string_view bytes) {
  if (text::isValidUtf8(bytes)) return std::string(bytes);
  return text::fromScalars(text::scalars(bytes));
}

std::string trimmed(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return std::string(s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

std::string_view trimSpacesTabs(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::string prefix(std::string_view s, size_t n) {
  return text::graphemePrefix(s, n);
}

std::string suffix(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  const auto bounds = text::graphemeBoundaries(s);  // starts, then the size
  const size_t clusters = bounds.empty() ? 0 : bounds.size() - 1;
  if (clusters <= n) return std::string(s);
  return std::string(s.substr(bounds[clusters - n]));
}

size_t length(std::string_view s) {
  return text::graphemeCount(s);
}

std::vector<std::string> nonEmptyLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    const auto nl = s.find('\n', start);
    const auto piece =
        s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!piece.empty()) out.emplace_back(piece);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace norl::runtext
