/*
 * Checks a whole text against the JSON grammar in one forward pass and notes where the values of
 * the wanted top-level members lie, without decoding them. memberTexts drives a Scanner whose
 * methods move p past what they accept; value() picks one by the first byte and recurses through
 * array() and object(). A false return ends the scan, and p then means nothing. The results are
 * views into the caller's text, so they last only as long as it does.
 */
#include "core/util/JsonFields.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace norl::json_detail {
namespace {

// The string scan reads the first of eight bytes as the lowest.
static_assert(std::endian::native == std::endian::little);

// Deeper nesting is refused rather than followed down the stack.
constexpr int kMaxDepth = 1000;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

struct Scanner {
  const char* p;
  const char* end;

  void space() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }

  // At the opening quote.
  bool string() {
    ++p;
    while (p < end) {
      // Eight bytes at a time up to the first quote, backslash or control character.
      while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        constexpr uint64_t ones = 0x0101010101010101ULL;
        constexpr uint64_t highs = 0x8080808080808080ULL;
        // XOR turns a matching byte into zero, and taking one from zero sets its high bit. The
        // last term flags bytes below 0x20: 0x1F - 0x20 gives 0xFF, while for 0xC3 the result 0xA3
        // is dropped by ~w, so UTF-8 bytes pass.
        const uint64_t quote = w ^ (ones * '"');
        const uint64_t backslash = w ^ (ones * '\\');
        const uint64_t special = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
                                 ((w - ones * 0x20) & ~w);
        // The lowest flagged byte is the first special one (a borrow only flags bytes above it).
        if (const uint64_t hit = special & highs) {
          // The flag is the top bit of its byte: a hit in the third byte gives 23, and 23 / 8
          // skips the two plain bytes before it.
          p += std::countr_zero(hit) / 8;
          break;
        }
        p += 8;
      }
      if (p >= end) return false;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        ++p;
        return true;
      }
      if (c < 0x20) return false;
      // Plain bytes get here only among the last seven of the text, where the word loop no longer
      // runs.
      if (c != '\\') {
        ++p;
        continue;
      }
      if (++p >= end) return false;
      switch (*p) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++p;
          break;
        case 'u':
          // p is on the u, so the letter and its four digits need five bytes.
          if (end - p < 5 || !isHex(p[1]) || !isHex(p[2]) || !isHex(p[3]) || !isHex(p[4]))
            return false;
          p += 5;
          break;
        default:
          return false;
      }
    }
    return false;
  }

  bool digits() {
    const char* start = p;
    while (p < end && isDigit(*p)) ++p;
    return p > start;
  }

  bool number() {
    if (p < end && *p == '-') ++p;
    if (p >= end) return false;
    // A leading zero stands alone: in 01 the scan stops before the 1, which the caller then
    // refuses.
    if (*p == '0') {
      ++p;
    } else if (!digits()) {
      return false;
    }
    if (p < end && *p == '.') {
      ++p;
      if (!digits()) return false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (!digits()) return false;
    }
    return true;
  }

  bool word(std::string_view w) {
    if (static_cast<size_t>(end - p) < w.size() || std::memcmp(p, w.data(), w.size()) != 0)
      return false;
    p += w.size();
    return true;
  }

  bool array(int depth) {
    // The outermost container has depth 1, so 1000 levels pass and the next fails.
    if (depth > kMaxDepth) return false;
    ++p;
    space();
    if (p < end && *p == ']') {
      ++p;
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      space();
      if (p >= end) return false;
      if (*p == ']') {
        ++p;
        return true;
      }
      if (*p != ',') return false;
      // A value must follow the comma: in [1,] value() hands the bracket to number(), which
      // refuses it.
      ++p;
      space();
    }
  }

  // The members named in keys are noted in out (only for the top-level object).
  bool object(int depth, std::span<const std::string_view> keys,
              std::span<std::optional<std::string_view>> out) {
    if (depth > kMaxDepth) return false;
    ++p;
    space();
    if (p < end && *p == '}') {
      ++p;
      return true;
    }
    for (;;) {
      if (p >= end || *p != '"') return false;
      const char* name = p + 1;
      if (!string()) return false;
      // string() stops just past the closing quote, hence the - 1.
      const std::string_view key(name, static_cast<size_t>(p - 1 - name));
      space();
      if (p >= end || *p != ':') return false;
      ++p;
      space();
      const char* start = p;
      if (!value(depth)) return false;
      // A filled slot is skipped, so the first of duplicate names wins. This runs before space(),
      // while p still marks the end of the value.
      for (size_t i = 0; i < keys.size(); ++i)
        if (!out[i] && key == keys[i])
          out[i] = std::string_view(start, static_cast<size_t>(p - start));
      space();
      if (p >= end) return false;
      if (*p == '}') {
        ++p;
        return true;
      }
      if (*p != ',') return false;
      ++p;
      space();
    }
  }

  bool value(int depth) {
    if (p >= end) return false;
    switch (*p) {
      case '{':
        // Without keys a nested object is checked but notes nothing.
        return object(depth + 1, {}, {});
      case '[':
        return array(depth + 1);
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }
};

}  // namespace

bool memberTexts(std::string_view text, std::span<const std::string_view> keys,
                 std::span<std::optional<std::string_view>> out) {
  for (auto& o : out) o.reset();
  Scanner s{text.data(), text.data() + text.size()};
  s.space();
  bool ok = false;
  if (s.p < s.end && *s.p == '{') {
    // Cutting keys to the length of out keeps out[i] in range inside object().
    ok = s.object(1, keys.first(std::min(keys.size(), out.size())), out);
  } else {
    ok = s.value(0);
  }
  if (ok) {
    s.space();
    ok = s.p == s.end;
  }
  // Members may have been noted before the error was met, so they are cleared again.
  if (!ok)
    for (auto& o : out) o.reset();
  return ok;
}

}  // namespace norl::json_detail
