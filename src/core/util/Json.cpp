#include "core/util/Json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/util/JsonMembers.h"

namespace norl {
namespace json_detail {

void typeMismatch(std::string_view expected, const Json& got) {
  throw DecodeError("Expected " + std::string(expected) + " but found " + got.type_name() +
                    " instead.");
}

namespace {

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

// Well-formed UTF-8: no overlong form, no surrogate, nothing past U+10FFFF, no cut sequence.
bool wellFormedUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) <= n || p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i <= n; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    p += n + 1;
  }
  return true;
}

}  // namespace

// As nlohmann's serializer writes a string: quotes, backslashes and control characters escaped,
// everything else as it is. A string that is not well-formed UTF-8 is left to the serializer,
// which replaces what does not decode.
void appendString(std::string& out, std::string_view s) {
  // Most strings a record holds (ids, addresses, keys, subjects) are plain ASCII: looked at eight
  // bytes at a time and copied whole.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const auto hasZeroByte = [](uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; };
  size_t scanned = 0;
  for (; scanned + 8 <= s.size(); scanned += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + scanned, 8);
    // A byte past ASCII, below a space, a quote or a backslash (a false alarm is looked at
    // byte by byte below).
    if ((w & kHighs) != 0 || ((w - 0x20 * kOnes) & ~w & kHighs) != 0 ||
        hasZeroByte(w ^ ('"' * kOnes)) || hasZeroByte(w ^ ('\\' * kOnes)))
      break;
  }
  bool ascii = true;
  bool plainText = true;  // nothing to escape
  for (; scanned < s.size(); ++scanned) {
    const auto u = static_cast<unsigned char>(s[scanned]);
    if (u >= 0x80) {
      ascii = false;
      break;
    }
    plainText = plainText && u >= 0x20 && u != '"' && u != '\\';
  }
  if (ascii && plainText) {
    const size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* to = out.data() + at;
    to[0] = '"';
    if (!s.empty()) std::memcpy(to + 1, s.data(), s.size());
    to[s.size() + 1] = '"';
    return;
  }
  if (!ascii && !wellFormedUtf8(s)) {
    out += Json(std::string(s)).dump(-1, ' ', false, kReplace);
    return;
  }
  out.push_back('"');
  size_t plain = 0;  // start of the run not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
    }
  }
  out.append(s.substr(plain));
  out.push_back('"');
}

namespace {

template <class Number>
void appendNumber(std::string& out, Number n) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

}  // namespace

void appendInteger(std::string& out, int64_t n) {
  appendNumber(out, n);
}

// As the serializer writes a double: the shortest text that reads back as it, with ".0" after
// a whole number, and null for what is not finite.
void appendFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, end);
}

void appendCompact(std::string& out, const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : j.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, key);
        out.push_back(':');
        appendCompact(out, value);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& value : j.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        appendCompact(out, value);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      appendString(out, j.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::number_integer:
      appendNumber(out, j.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      appendNumber(out, j.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      appendFloat(out, j.get<double>());
      return;
    default:  // binary values
      out += j.dump(-1, ' ', false, kReplace);
      return;
  }
}

std::string dumpCompact(const Json& j) {
  std::string out;
  appendCompact(out, j);
  return out;
}

std::string& TextObject::member(std::string_view key) {
  if (members_.empty()) members_.reserve(16);
  members_.push_back({text_.size(), key.size(), 0, 0, -1});
  text_.append(key);
  members_.back().valueAt = text_.size();
  return text_;
}

void TextObject::done() {
  members_.back().valueLength = text_.size() - members_.back().valueAt;
}

TextObject& TextObject::child(std::string_view key) {
  members_.push_back({text_.size(), key.size(), 0, 0, static_cast<int>(children_.size())});
  text_.append(key);
  children_.push_back(std::make_unique<TextObject>());
  return *children_.back();
}

void TextObject::appendTo(std::string& out) const {
  const auto keyOf = [&](const Member* m) {
    return std::string_view(text_).substr(m->keyAt, m->keyLength);
  };
  // A record has a few dozen members at most: sorted in place by insertion, which keeps the
  // order of equal keys (of a key put more than once the last comes last). Keys are compared by
  // their first eight bytes as one big-endian number first (a shorter key padded with zeros),
  // which orders them as their bytes do; only keys that agree there are compared whole.
  struct Sorted {
    uint64_t head;
    const Member* member;
  };
  const auto headOf = [&](const Member& m) {
    uint64_t head = 0;
    const size_t n = std::min<size_t>(m.keyLength, 8);
    for (size_t i = 0; i < n; ++i)
      head |= uint64_t{static_cast<unsigned char>(text_[m.keyAt + i])} << (56 - 8 * i);
    return head;
  };
  const auto less = [&](const Sorted& a, const Sorted& b) {
    if (a.head != b.head) return a.head < b.head;
    return keyOf(a.member) < keyOf(b.member);
  };
  const auto same = [&](const Sorted& a, const Sorted& b) {
    return a.head == b.head && keyOf(a.member) == keyOf(b.member);
  };
  std::vector<Sorted> order;
  order.reserve(members_.size());
  for (const Member& m : members_) {
    order.push_back({headOf(m), &m});
    for (size_t i = order.size() - 1; i > 0 && less(order[i], order[i - 1]); --i)
      std::swap(order[i], order[i - 1]);
  }
  size_t length = 2;
  for (const Member& m : members_) length += m.keyLength + m.valueLength + 4;
  out.reserve(out.size() + length);
  out.push_back('{');
  bool first = true;
  for (size_t i = 0; i < order.size(); ++i) {
    const Member& m = *order[i].member;
    if (i + 1 < order.size() && same(order[i + 1], order[i])) continue;
    if (!first) out.push_back(',');
    first = false;
    appendString(out, keyOf(&m));
    out.push_back(':');
    if (m.child >= 0)
      children_[static_cast<size_t>(m.child)]->appendTo(out);
    else
      out.append(text_, m.valueAt, m.valueLength);
  }
  out.push_back('}');
}

}  // namespace json_detail

JsonMembers::JsonMembers(const nlohmann::json& object,
                         std::initializer_list<std::string_view> without) {
  for (const auto& [key, value] : object.get_ref<const nlohmann::json::object_t&>()) {
    if (std::find(without.begin(), without.end(), key) != without.end()) continue;
    json_detail::appendString(text_, key);
    text_.push_back(':');
    json_detail::appendCompact(text_, value);
    ends_.emplace_back(key, text_.size());
  }
}

std::string JsonMembers::with(const nlohmann::json& more) const {
  const auto& extra = more.get_ref<const nlohmann::json::object_t&>();
  std::string out;
  out.reserve(text_.size() + 64 * extra.size() + 2);
  out.push_back('{');
  bool first = true;
  auto separate = [&] {
    if (!first) out.push_back(',');
    first = false;
  };
  auto next = extra.begin();
  size_t start = 0;
  for (const auto& [key, end] : ends_) {
    for (; next != extra.end() && next->first < key; ++next) {
      separate();
      json_detail::appendString(out, next->first);
      out.push_back(':');
      json_detail::appendCompact(out, next->second);
    }
    separate();
    out.append(text_, start, end - start);
    start = end;
  }
  for (; next != extra.end(); ++next) {
    separate();
    json_detail::appendString(out, next->first);
    out.push_back(':');
    json_detail::appendCompact(out, next->second);
  }
  out.push_back('}');
  return out;
}

std::pair<std::string_view, JsonIn> JsonIn::singleCaseOf(const std::string_view* names,
                                                         size_t count) const {
  const nlohmann::json* value = nullptr;
  std::string_view found;
  int hits = 0;
  for (size_t i = 0; i < count; ++i) {
    auto it = j_.find(names[i]);
    if (it == j_.end()) continue;
    ++hits;
    found = names[i];
    value = &*it;
  }
  if (hits != 1) throw DecodeError(std::string(kInvalidCaseKeys));
  if (!value->is_object()) json_detail::typeMismatch("an object", *value);
  return {found, JsonIn(*value)};
}

namespace {

// Arrays and objects nested deeper than this are refused (Gmail's deepest MIME tree the client
// reads is 64 parts, two levels each).
constexpr int kMaxJsonDepth = 256;

// The deepest nesting of arrays and objects in the text, counted outside strings; stops counting
// once past `limit`. The parser itself copes with any depth, but copying or walking the value
// recurses once per level, so a deep answer from a server would overflow the stack.
bool nestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at pos, when there is one.
std::optional<unsigned> escapedUnit(std::string_view text, size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (size_t i = pos + 2; i < pos + 6; ++i) {
    const int digit = hexValue(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(digit);
  }
  return unit;
}

// The text with every escaped UTF-16 surrogate that is not half of a pair written as U+FFFD, or
// nothing when there is none: one bad field of an answer must not make the whole answer unreadable.
std::optional<std::string> withLoneSurrogatesReplaced(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t pos = 0; pos < text.size(); ++pos) {
    if (text[pos] != '\\') continue;
    const auto unit = escapedUnit(text, pos);
    if (!unit) {
      ++pos;  // any other escape, "\\" included, is two characters
      continue;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const auto low = escapedUnit(text, pos + 6);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        pos += 11;
        continue;
      }
    } else if (*unit < 0xDC00 || *unit > 0xDFFF) {
      pos += 5;
      continue;
    }
    out.append(text.substr(copied, pos - copied));
    out += "\\ufffd";
    copied = pos + 6;
    pos += 5;
  }
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace

nlohmann::json parseJsonText(std::string_view text) {
  static constexpr std::string_view kUnreadable =
      "The data couldn't be read because it isn't in the correct format.";
  if (nestsDeeperThan(text, kMaxJsonDepth))
    throw DecodeError(std::string(kUnreadable) + " It nests deeper than " +
                      std::to_string(kMaxJsonDepth) + " levels.");
  try {
    try {
      return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error&) {
      // Looked for only once the text failed, so well-formed text costs nothing more.
      const auto repaired = withLoneSurrogatesReplaced(text);
      if (!repaired) throw;
      return nlohmann::json::parse(repaired->begin(), repaired->end());
    }
  } catch (const nlohmann::json::parse_error& e) {
    // Only where it failed: the parser's own text quotes the bytes it last read, which may be the
    // start of a token, and these messages reach logs and the owner.
    throw DecodeError(std::string(kUnreadable) + " (at byte " + std::to_string(e.byte) + ")");
  } catch (const nlohmann::json::exception&) {
    throw DecodeError(std::string(kUnreadable));
  }
}

}  // namespace norl
