/*
 * Parses a header value followed by parameters separated by semicolons. The first segment becomes
 * the lowercased value; plain parameters go straight into the map, while numbered or starred ones
 * are collected as pieces. Only after the last segment are the pieces sorted, joined and decoded,
 * so their result replaces a plain parameter of the same name wherever it stood.
 */
#include "providers/mime/HeaderValue.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "providers/mime/Charset.h"
#include "providers/mime/TextRules.h"

namespace norl::mime {
namespace {

// One part of a split or extended parameter: its place in the order, its text after unquoting, and
// whether a trailing star marked it as percent-encoded.
struct ParamPiece {
  uint64_t number;
  std::string raw;
  bool extended;
};

// Splits at semicolons outside double quotes; a backslash inside quotes escapes the next character.
std::vector<std::string_view> segments(std::string_view text) {
  std::vector<std::string_view> out;
  bool inQuotes = false, escaped = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (escaped) {
      escaped = false;
      continue;
    }
    if (c != '\\' && c != '"' && c != ';') continue;
    if (!detail::standsAlone(text, i)) continue;
    if (c == '\\') {
      if (inQuotes) escaped = true;
    } else if (c == '"') {
      inQuotes = !inQuotes;
    } else if (!inQuotes) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // Added even when empty, so the result has at least one element and parse can read segs[0]. An
  // unclosed quote leaves the rest of the text in this segment.
  out.push_back(text.substr(start));
  return out;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Expects digits only, as allDigits checks. A number too large for 64 bits sticks at the maximum,
// so its piece sorts last instead of wrapping round to the front.
uint64_t decimal(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return v;
}

}  // namespace

Bytes detail::percentDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // "%41" becomes 4 * 16 + 1 = 65, the letter A. A percent sign without two hex digits after it
    // stays as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hexValue(static_cast<unsigned char>(text[i + 1]));
      const int lo = hexValue(static_cast<unsigned char>(text[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

HeaderValue HeaderValue::parse(std::string_view text) {
  HeaderValue hv;
  const std::vector<std::string_view> segs = segments(text);
  hv.value = detail::lower(detail::trimSpaces(segs[0]));

  // Pieces of extended or continued parameters, by base name; found through an index so many
  // names cost linear time.
  std::vector<std::pair<std::string, std::vector<ParamPiece>>> pieces;
  std::unordered_map<std::string, size_t> slot;
  auto addPiece = [&](const std::string& base, ParamPiece p) {
    // The index is taken before the push, so it names the entry about to be added. An index also
    // stays valid when the vector grows.
    auto [it, fresh] = slot.try_emplace(base, pieces.size());
    if (fresh) pieces.push_back({base, {}});
    pieces[it->second].second.push_back(std::move(p));
  };

  for (size_t k = 1; k < segs.size(); ++k) {
    const std::string_view seg = segs[k];
    const size_t eq = detail::findChar(seg, '=');
    if (eq == std::string_view::npos) continue;
    std::string name = detail::lower(detail::trimSpaces(seg.substr(0, eq)));
    std::string raw(detail::trimSpaces(seg.substr(eq + 1)));
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"' && detail::standsAlone(raw, 0) &&
        detail::standsAlone(raw, raw.size() - 1)) {
      raw = raw.substr(1, raw.size() - 2);
      raw = detail::unescapeQuoted(raw);
    }
    const bool extended = !name.empty() && name.back() == '*';
    if (extended) name.pop_back();
    const size_t star = name.rfind('*');
    // "filename*1*" has lost its last star here and splits into base "filename" and number 1.
    // "filename*" has no star left and becomes piece 0, while "foo*bar" stays a plain parameter
    // under its full name.
    if (star != std::string::npos) {
      const std::string_view after = std::string_view(name).substr(star + 1);
      if (allDigits(after)) {
        addPiece(name.substr(0, star), {decimal(after), std::move(raw), extended});
      } else if (extended) {
        addPiece(name, {0, std::move(raw), true});
      } else {
        hv.params[name] = std::move(raw);
      }
    } else if (extended) {
      addPiece(name, {0, std::move(raw), true});
    } else {
      hv.params[name] = std::move(raw);
    }
  }

  for (auto& [base, list] : pieces) {
    // Sorting by number puts piece 10 after piece 2; pieces with equal numbers keep their order of
    // appearance. Gaps in the numbering are simply closed.
    std::stable_sort(list.begin(), list.end(),
                     [](const ParamPiece& a, const ParamPiece& b) { return a.number < b.number; });
    // Bytes are joined before the charset is applied, so "%C3" ending one piece and "%A9" starting
    // the next still read as one UTF-8 character.
    Bytes buffer;
    std::optional<std::string> charset;
    for (size_t k = 0; k < list.size(); ++k) {
      const ParamPiece& p = list[k];
      if (!p.extended) {
        buffer += p.raw;
      } else if (k == 0) {
        // Only the first piece can name a charset: "utf-8''a%20b" gives charset "utf-8" and the
        // bytes "a b". Without two apostrophes the whole piece is data.
        const size_t a1 = p.raw.find('\'');
        const size_t a2 = a1 == std::string::npos ? a1 : p.raw.find('\'', a1 + 1);
        if (a2 != std::string::npos) {
          charset = p.raw.substr(0, a1);
          buffer += detail::percentDecode(std::string_view(p.raw).substr(a2 + 1));
        } else {
          buffer += detail::percentDecode(p.raw);
        }
      } else {
        buffer += detail::percentDecode(p.raw);
      }
    }
    // Without a charset the bytes are read as UTF-8 when valid, else as Windows-1252.
    hv.params[base] =
        Charset::decode(buffer, charset ? std::optional<std::string_view>(*charset) : std::nullopt);
  }
  return hv;
}

}  // namespace norl::mime
