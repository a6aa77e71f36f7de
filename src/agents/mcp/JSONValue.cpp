/*
 * Turns JSON text into JSONValue trees and back into text, and converts the trees to and from
 * nlohmann::json. Reading checks the text as UTF-8 first, then runs a recursive descent over it
 * with a single cursor, and any error leaves as a JSONParseError that carries an offset. Writing
 * recurses over the kinds and appends to one string, where string contents are measured before
 * they are written. A non-finite double stops the writing, and the two public encoders answer that
 * differently. Builders, typed readers and equality work on the same variant of kinds.
 */
#include "agents/mcp/JSONValue.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/util/Text.h"

namespace norl {
namespace {

// A single-use reader over one text. parseValue and the methods it calls are entered with p_ on
// the first character of their item and return with p_ just past its last, so callers only have to
// deal with the space and punctuation between items.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  JSONValue parseDocument() {
    skipSpace();
    JSONValue v = parseValue(0);
    skipSpace();
    if (p_ != s_.size()) fail("Unexpected text after the value");
    return v;
  }

 private:
  // The offset reported is wherever p_ stands at the throw, so a caller that wants to point at the
  // start of an item has to move p_ back first, as parseNumber does.
  [[noreturn]] void fail(const char* what) const {
    throw JSONParseError(std::string(what) + " at offset " + std::to_string(p_));
  }

  void skipSpace() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r'))
      ++p_;
  }

  // Moves the cursor only on a full match. Near the end of the text substr gives a shorter piece,
  // which compares unequal, so no separate length check is needed.
  bool consumeWord(std::string_view w) {
    if (s_.substr(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  // `depth` counts the arrays and objects already open around this value; parseArray and
  // parseObject get one more and check it against kMaxDepth, which bounds the recursion on the
  // stack. A misspelt word such as "nul" breaks out of the switch to the failure at the end, with
  // p_ still on its first letter.
  JSONValue parseValue(int depth) {
    if (p_ >= s_.size()) fail("Unexpected end of text");
    switch (s_[p_]) {
      case 'n':
        if (consumeWord("null")) return JSONValue(nullptr);
        break;
      case 't':
        if (consumeWord("true")) return JSONValue(true);
        break;
      case 'f':
        if (consumeWord("false")) return JSONValue(false);
        break;
      case '"':
        return JSONValue(parseString());
      case '[':
        return parseArray(depth + 1);
      case '{':
        return parseObject(depth + 1);
      default:
        if (s_[p_] == '-' || (s_[p_] >= '0' && s_[p_] <= '9')) return parseNumber();
    }
    fail("Unexpected character");
  }

  JSONValue parseArray(int depth) {
    if (depth > JSONValue::kMaxDepth) fail("Nesting too deep");
    ++p_;
    JSONValue::Array items;
    skipSpace();
    // An empty array is recognised only here, before the loop. After a comma the loop goes
    // straight to parseValue, so "[1,]" fails on the bracket.
    if (p_ < s_.size() && s_[p_] == ']') {
      ++p_;
      return JSONValue(std::move(items));
    }
    for (;;) {
      skipSpace();
      items.push_back(parseValue(depth));
      skipSpace();
      if (p_ >= s_.size()) fail("Unexpected end of text");
      if (s_[p_] == ',') {
        ++p_;
        continue;
      }
      if (s_[p_] == ']') {
        ++p_;
        return JSONValue(std::move(items));
      }
      fail("Expected , or ]");
    }
  }

  JSONValue parseObject(int depth) {
    if (depth > JSONValue::kMaxDepth) fail("Nesting too deep");
    ++p_;
    JSONValue::Object members;
    skipSpace();
    if (p_ < s_.size() && s_[p_] == '}') {
      ++p_;
      return JSONValue(std::move(members));
    }
    for (;;) {
      skipSpace();
      // This also refuses a trailing comma: in {"a":1,} the closing brace stands where a quote
      // must.
      if (p_ >= s_.size() || s_[p_] != '"') fail("Expected a member name");
      std::string key = parseString();
      skipSpace();
      if (p_ >= s_.size() || s_[p_] != ':') fail("Expected :");
      ++p_;
      skipSpace();
      // A repeated name keeps its last value: {"a":1,"a":2} holds only 2.
      members.insert_or_assign(std::move(key), parseValue(depth));
      skipSpace();
      if (p_ >= s_.size()) fail("Unexpected end of text");
      if (s_[p_] == ',') {
        ++p_;
        continue;
      }
      if (s_[p_] == '}') {
        ++p_;
        return JSONValue(std::move(members));
      }
      fail("Expected , or }");
    }
  }

  // Reads four hex digits of either case, with p_ on the first. The length is checked once up
  // front, so the loop can index freely. "00e9" builds up as 0, 0, 0xe, 0xe9.
  unsigned hex4() {
    if (p_ + 4 > s_.size()) fail("Bad \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[p_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<unsigned>(c - 'A' + 10);
      else
        fail("Bad \\u escape");
    }
    return v;
  }

  // Copies plain stretches whole and stops only at a quote, a backslash, a control character or
  // the end. The bytes are not checked as UTF-8 here; parse has done that before the Parser is
  // made.
  std::string parseString() {
    ++p_;  // opening quote
    std::string out;
    for (;;) {
      const size_t run = p_;
      // The cast to unsigned matters: where char is signed, the bytes of a multi-byte character
      // are negative and would be taken for control characters.
      while (p_ < s_.size() && s_[p_] != '"' && s_[p_] != '\\' &&
             static_cast<unsigned char>(s_[p_]) >= 0x20)
        ++p_;
      out.append(s_.substr(run, p_ - run));
      if (p_ >= s_.size()) fail("Unterminated string");
      const char c = s_[p_];
      if (c == '"') {
        ++p_;
        return out;
      }
      if (c != '\\') fail("Control character in string");
      ++p_;
      if (p_ >= s_.size()) fail("Unterminated string");
      const char e = s_[p_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          // A surrogate without its pair (text cut inside an emoji) reads as U+FFFD, as most
          // readers take it: the grammar allows it, and refusing would lose the request's id.
          char32_t cp = hex4();
          // A low surrogate that comes first can have no pair. Replaced here, it also falls
          // outside the range tested next.
          if (cp >= 0xDC00 && cp <= 0xDFFF) cp = 0xFFFD;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            const size_t next = p_;
            unsigned lo = 0;
            if (consumeWord("\\u") && (lo = hex4()) >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              cp = 0xFFFD;
              p_ = next;  // what follows is read on its own
            }
          }
          text::appendUtf8(out, cp);
          break;
        }
        default:
          fail("Bad escape");
      }
    }
  }

  // Walks the number by JSON's grammar first, because from_chars accepts forms that JSON forbids,
  // such as "1." or "01". A leading zero ends the integer part, so in "01" the 1 is left over and
  // the caller refuses it. The positions noted on the way serve the range check at the end.
  JSONValue parseNumber() {
    const size_t start = p_;
    bool isInteger = true;
    if (s_[p_] == '-') ++p_;
    const size_t intStart = p_;
    if (p_ < s_.size() && s_[p_] == '0') {
      ++p_;
    } else if (p_ < s_.size() && s_[p_] >= '1' && s_[p_] <= '9') {
      while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    } else {
      fail("Bad number");
    }
    const size_t intEnd = p_;
    size_t fracStart = p_, fracEnd = p_;
    if (p_ < s_.size() && s_[p_] == '.') {
      isInteger = false;
      ++p_;
      fracStart = p_;
      if (p_ >= s_.size() || s_[p_] < '0' || s_[p_] > '9') fail("Bad number");
      while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
      fracEnd = p_;
    }
    long exponent = 0;
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      isInteger = false;
      ++p_;
      bool negative = false;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) negative = s_[p_++] == '-';
      if (p_ >= s_.size() || s_[p_] < '0' || s_[p_] > '9') fail("Bad number");
      while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') {
        // Stops growing once it reaches 100000, so it stays below a million and cannot overflow
        // however many digits follow. The remaining digits are still consumed.
        if (exponent < 100000) exponent = exponent * 10 + (s_[p_] - '0');
        ++p_;
      }
      if (negative) exponent = -exponent;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + p_;
    if (isInteger) {
      // Integers are tried first so that 64-bit values keep all their digits; a double is exact
      // only up to 2^53. 9223372036854775808 is one too large and goes on to the double.
      int64_t i = 0;
      auto [ptr, ec] = std::from_chars(first, last, i);
      // "-0" has no integer form; it stays the double it was written from.
      if (ec == std::errc() && ptr == last && !(i == 0 && *first == '-')) return JSONValue(i);
      // Beyond 64 bits: read as a double below.
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(first, last, d);
    // from_chars reports the same error for too large and too small, so the direction is worked
    // out from the power of ten of the first non-zero digit. Only its sign counts, since a value
    // out of a double's range lies hundreds of powers away from 1.
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow would make a non-finite number, which JSON cannot hold.
      long magnitude = exponent;
      size_t firstDigit = intStart;
      while (firstDigit < intEnd && s_[firstDigit] == '0') ++firstDigit;
      // With a non-zero integer part, each digit after the first adds one power: "12e400" gives
      // 400 + 1 = 401, an overflow.
      if (firstDigit < intEnd) {
        magnitude += static_cast<long>(intEnd - firstDigit) - 1;
      } else {
        // Otherwise the zeros after the point pull it down: "0.001e-400" has two, giving -400 - 3
        // = -403, which reads as zero.
        size_t f = fracStart;
        while (f < fracEnd && s_[f] == '0') ++f;
        magnitude -= static_cast<long>(f - fracStart) + 1;
      }
      // The sign survives, so a tiny negative number becomes -0.0.
      if (magnitude < 0) return JSONValue(s_[start] == '-' ? -0.0 : 0.0);
      // Moves back so that the error names the number's first character and not its end.
      p_ = start;
      fail("Number out of range");
    }
    if (ec != std::errc() || ptr != last) fail("Bad number");
    return JSONValue(d);
  }

  // Only a view: the text must outlive the Parser.
  std::string_view s_;
  // Never goes beyond s_.size(); consumeWord relies on that, since substr throws for a start past
  // the end.
  size_t p_ = 0;
};

// What each byte becomes inside a JSON string: 0 for itself, else the letter after the backslash
// ('u' for the \u00XX form).
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> t{};
  // The general form is filled in first and the short forms then overwrite some of its entries, so
  // the order matters. Bytes from 0x80 up stay 0, and UTF-8 text goes out unescaped.
  for (int c = 0; c < 0x20; ++c) t[static_cast<size_t>(c)] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['\b'] = 'b';
  t['\f'] = 'f';
  return t;
}();
// The bytes each one adds when escaped.
constexpr std::array<unsigned char, 256> kExtra = [] {
  std::array<unsigned char, 256> t{};
  for (size_t c = 0; c < 256; ++c) t[c] = kEscapes[c] == 0 ? 0 : kEscapes[c] == 'u' ? 5 : 1;
  return t;
}();

char* writeEscape(char* p, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char e = kEscapes[c];
  p[0] = '\\';
  p[1] = e;
  if (e != 'u') return p + 2;
  p[2] = '0';
  p[3] = '0';
  p[4] = kHex[c >> 4];
  p[5] = kHex[c & 0xF];
  return p + 6;
}

#if defined(__SSE2__)
constexpr size_t kBlock = 16;
// Bit i is set where byte i of the 16 at p must be escaped.
unsigned escapeMask(const char* p) {
  // The load needs no alignment, but all 16 bytes at p must be readable, so callers use it only
  // while a full block is left.
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // SSE2 has no unsigned "less than" for bytes. The minimum of a byte and 0x1f equals the byte
  // exactly when it is at most 0x1f: 0x0a stays 0x0a and matches, while 0xc3 becomes 0x1f and does
  // not.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}
#endif

// Measured first, then written in place, 16 bytes at a time where the processor allows: a tool's
// reply is a string of JSON inside the reply, with a quotation mark to escape every few bytes.
void encodeString(std::string& out, std::string_view s) {
  const char* d = s.data();
  const size_t n = s.size();
  // The text itself plus its two quotation marks; the passes below add what escaping costs.
  size_t size = n + 2;
  size_t i = 0;
#if defined(__SSE2__)
  // `m &= m - 1` clears the lowest set bit, so the loop runs once for each byte to escape: a mask
  // of 1001 in binary visits byte 0, then byte 3.
  for (; i + kBlock <= n; i += kBlock)
    for (unsigned m = escapeMask(d + i); m; m &= m - 1)
      size += kExtra[static_cast<unsigned char>(d[i + static_cast<size_t>(__builtin_ctz(m))])];
#endif
  // Takes the tail shorter than a block, or the whole string where SSE2 is not available.
  for (; i < n; ++i) size += kExtra[static_cast<unsigned char>(d[i])];
  const size_t start = out.size();
  // Grown once, then filled through a raw pointer, so the writing below must produce exactly
  // `size` bytes. Growing may move the buffer, so `s` must not point into `out`.
  out.resize(start + size);
  char* p = out.data() + start;
  *p++ = '"';
  // Nothing needs escaping, so the text can be copied in one go.
  if (size == n + 2) {
    std::memcpy(p, d, n);
    p += n;
  } else {
    i = 0;
#if defined(__SSE2__)
    for (; i + kBlock <= n; i += kBlock) {
      // First byte of the block not yet written. With a single quotation mark at byte 3, the block
      // gives 3 plain bytes, 2 for the escape and then the 12 left over, 17 in all.
      size_t from = 0;
      for (unsigned m = escapeMask(d + i); m; m &= m - 1) {
        const auto k = static_cast<size_t>(__builtin_ctz(m));
        std::memcpy(p, d + i + from, k - from);
        p += k - from;
        p = writeEscape(p, static_cast<unsigned char>(d[i + k]));
        from = k + 1;
      }
      // Copies what follows the last escape; if that was byte 15, the length is zero.
      std::memcpy(p, d + i + from, kBlock - from);
      p += kBlock - from;
    }
#endif
    for (; i < n; ++i) {
      const auto c = static_cast<unsigned char>(d[i]);
      if (kExtra[c])
        p = writeEscape(p, c);
      else
        *p++ = d[i];
    }
  }
  *p = '"';
}

// Shortest text that reads back as the same double; whole values carry no ".0".
bool encodeDouble(std::string& out, double d) {
  // JSON has no form for infinity or NaN; false passes up through Encoder::write, and nothing is
  // appended.
  if (!std::isfinite(d)) return false;
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) return false;
  std::string_view text(buf, static_cast<size_t>(ptr - buf));
  if (text.size() > 2 && text.substr(text.size() - 2) == ".0") text.remove_suffix(2);
  out.append(text);
  return true;
}

// Writes a tree as text, compact when the indent is 0 and otherwise with one item to a line.
class Encoder {
 public:
  explicit Encoder(int indent) : indent_(indent) {}

  // `level` is the nesting depth of v and sets only the indentation. False means a non-finite
  // number was met somewhere inside; `out` then holds a partial text, which the caller must
  // discard.
  bool write(std::string& out, const JSONValue& v, int level) {
    switch (v.kind()) {
      case JSONValue::Kind::null:
        out += "null";
        return true;
      case JSONValue::Kind::boolean:
        out += *v.boolValue() ? "true" : "false";
        return true;
      case JSONValue::Kind::integer: {
        // The longest value, -9223372036854775808, takes 20 characters, so the conversion always
        // fits.
        char buf[24];
        auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, *v.intValue());
        out.append(buf, ptr);
        return true;
      }
      case JSONValue::Kind::number:
        return encodeDouble(out, *v.doubleValue());
      case JSONValue::Kind::string:
        encodeString(out, *v.stringPointer());
        return true;
      case JSONValue::Kind::array: {
        const auto& items = *v.arrayValue();
        out += '[';
        bool first = true;
        for (const auto& item : items) {
          if (!first) out += ',';
          first = false;
          newline(out, level + 1);
          if (!write(out, item, level + 1)) return false;
        }
        // Only a container with items gets its closing bracket on a new line; an empty one stays
        // "[]" even when indented.
        if (!items.empty()) newline(out, level);
        out += ']';
        return true;
      }
      case JSONValue::Kind::object: {
        const auto& members = *v.objectValue();
        out += '{';
        bool first = true;
        for (const auto& [key, value] : members) {
          if (!first) out += ',';
          first = false;
          newline(out, level + 1);
          encodeString(out, key);
          out += indent_ > 0 ? ": " : ":";
          if (!write(out, value, level + 1)) return false;
        }
        if (!members.empty()) newline(out, level);
        out += '}';
        return true;
      }
    }
    return false;
  }

 private:
  void newline(std::string& out, int level) const {
    if (indent_ <= 0) return;
    out += '\n';
    out.append(static_cast<size_t>(level * indent_), ' ');
  }
  int indent_;
};

// Compares by Unicode canonical equivalence, so "é" as one code point equals "e" followed by a
// combining acute accent. Equal bytes return early, without normalizing. A failure in ICU counts
// as unequal. The normalizer is a shared instance that ICU owns, so it must not be deleted.
bool canonicallyEqual(const std::string& a, const std::string& b) {
  if (a == b) return true;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return false;
  const icu::UnicodeString na = nfc->normalize(icu::UnicodeString::fromUTF8(a), status);
  const icu::UnicodeString nb = nfc->normalize(icu::UnicodeString::fromUTF8(b), status);
  return U_SUCCESS(status) && na == nb;
}

}  // namespace

JSONValue JSONValue::array(std::initializer_list<JSONValue> items) {
  return JSONValue(Array(items));
}

JSONValue JSONValue::object(std::initializer_list<Member> members) {
  Object o;
  for (const Member& m : members) o.insert_or_assign(std::string(m.key), std::move(m.value));
  return JSONValue(std::move(o));
}

// Members without a value are left out altogether, not written as null; a key given twice keeps
// its last present value.
JSONValue JSONValue::obj(std::initializer_list<OptionalMember> members) {
  Object o;
  for (const OptionalMember& m : members)
    if (m.value) o.insert_or_assign(std::string(m.key), std::move(*m.value));
  return JSONValue(std::move(o));
}

// Pairs with obj: a missing string becomes a missing member there, not a null one.
std::optional<JSONValue> JSONValue::opt(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return JSONValue(*s);
}

// The UTF-8 check has to come first, because Parser copies string bytes through unexamined.
JSONValue JSONValue::parse(std::string_view text) {
  if (!text::isValidUtf8(text)) throw JSONParseError("The text is not UTF-8");
  return Parser(text).parseDocument();
}

std::optional<std::string> JSONValue::stringValue() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  return std::nullopt;
}

// Also takes a double that is whole and below 1e15 in size, where doubles still hold each integer
// exactly: 3.0 gives 3, while 2.5 and 1e15 give nothing.
std::optional<int64_t> JSONValue::intValue() const {
  if (const auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (const auto* d = std::get_if<double>(&v_)) {
    if (std::isfinite(*d) && std::round(*d) == *d && std::fabs(*d) < 1e15)
      return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<bool> JSONValue::boolValue() const {
  if (const auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

// Does not widen integers: a value held as the integer 3 gives nothing here, so a caller that
// accepts both kinds must ask intValue as well.
std::optional<double> JSONValue::doubleValue() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

// Null means either that this is no object or that the key is absent; a member holding JSON null
// gives a real pointer. The pointer leads into this value, so it must not be used after the member
// or the value is gone.
const JSONValue* JSONValue::find(std::string_view key) const {
  const auto* o = objectValue();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

// A null value turns into an object on first use. On another kind that is not an object the call
// does nothing and reports nothing.
void JSONValue::set(std::string key, JSONValue value) {
  if (isNull()) v_ = Object{};
  if (auto* o = std::get_if<Object>(&v_)) o->insert_or_assign(std::move(key), std::move(value));
}

// As with set, null becomes an array first, and a value of another kind is left unchanged.
void JSONValue::push(JSONValue value) {
  if (isNull()) v_ = Array{};
  if (auto* a = std::get_if<Array>(&v_)) a->push_back(std::move(value));
}

std::string JSONValue::encoded() const {
  std::string out;
  // One non-finite number anywhere replaces the entire text with "null", because the partial text
  // would not be valid JSON.
  if (!Encoder(0).write(out, *this, 0)) return "null";
  return out;
}

std::optional<std::string> JSONValue::encodedPretty() const {
  std::string out;
  // Unlike encoded, this tells the caller about a value that cannot be written.
  if (!Encoder(2).write(out, *this, 0)) return std::nullopt;
  return out;
}

// Kinds must match before contents are compared, so the integer 1 and the double 1.0 are unequal.
bool operator==(const JSONValue& a, const JSONValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JSONValue::Kind::null:
      return true;
    case JSONValue::Kind::boolean:
      return *a.boolValue() == *b.boolValue();
    case JSONValue::Kind::integer:
      return std::get<int64_t>(a.v_) == std::get<int64_t>(b.v_);
    case JSONValue::Kind::number:
      // Ordinary double comparison: 0.0 equals -0.0, and NaN does not equal itself.
      return *a.doubleValue() == *b.doubleValue();
    case JSONValue::Kind::string:
      return canonicallyEqual(std::get<std::string>(a.v_), std::get<std::string>(b.v_));
    case JSONValue::Kind::array:
      return *a.arrayValue() == *b.arrayValue();
    case JSONValue::Kind::object: {
      const auto& x = *a.objectValue();
      const auto& y = *b.objectValue();
      if (x.size() != y.size()) return false;
      // Walks both objects side by side, which relies on equal sets of keys coming in the same
      // order. Keys are compared byte by byte, while string values go through canonicallyEqual.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !(i->second == j->second)) return false;
      return true;
    }
  }
  return false;
}

// Builds a separate copy of the whole tree, one recursive call for each element or member.
// Integers and doubles stay distinct.
nlohmann::json JSONValue::toNlohmann() const {
  switch (kind()) {
    case Kind::null:
      return nullptr;
    case Kind::boolean:
      return *boolValue();
    case Kind::integer:
      return std::get<int64_t>(v_);
    case Kind::number:
      return *doubleValue();
    case Kind::string:
      return std::get<std::string>(v_);
    case Kind::array: {
      nlohmann::json j = nlohmann::json::array();
      for (const auto& e : *arrayValue()) j.push_back(e.toNlohmann());
      return j;
    }
    case Kind::object: {
      nlohmann::json j = nlohmann::json::object();
      for (const auto& [k, v] : *objectValue()) j[k] = v.toNlohmann();
      return j;
    }
  }
  return nullptr;
}

JSONValue JSONValue::fromNlohmann(const nlohmann::json& j) {
  if (j.is_null()) return JSONValue(nullptr);
  if (j.is_boolean()) return JSONValue(j.get<bool>());
  // is_number_integer is also true for unsigned values, so those are excluded here and checked for
  // range below.
  if (j.is_number_integer() && !j.is_number_unsigned()) return JSONValue(j.get<int64_t>());
  if (j.is_number_unsigned()) {
    const uint64_t u = j.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return JSONValue(static_cast<int64_t>(u));
    // Above INT64_MAX only a double is left, which may round: 18446744073709551615 becomes
    // 18446744073709551616.
    return JSONValue(static_cast<double>(u));
  }
  if (j.is_number()) return JSONValue(j.get<double>());
  if (j.is_string()) return JSONValue(j.get<std::string>());
  if (j.is_array()) {
    Array a;
    a.reserve(j.size());
    for (const auto& e : j) a.push_back(fromNlohmann(e));
    return JSONValue(std::move(a));
  }
  if (j.is_object()) {
    Object o;
    for (auto it = j.begin(); it != j.end(); ++it) o.emplace(it.key(), fromNlohmann(it.value()));
    return JSONValue(std::move(o));
  }
  // Reached by the kinds of nlohmann::json that JSON itself lacks, such as binary data.
  return JSONValue(nullptr);
}

}  // namespace norl
