#include "providers/mime/HTMLText.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <string_view>

#include "providers/mime/HTMLEntities.h"
#include "providers/mime/TextRules.h"

namespace norl::mime {
namespace {

using icu::RegexPattern;
using icu::UnicodeString;

std::unique_ptr<RegexPattern> compile(const char* pattern, uint32_t flags) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<RegexPattern> p(
      RegexPattern::compile(UnicodeString::fromUTF8(pattern), flags, st));
  return U_SUCCESS(st) ? std::move(p) : nullptr;
}

// Compiled once for the life of the process.
struct Patterns {
  static constexpr uint32_t kTagFlags = UREGEX_CASE_INSENSITIVE | UREGEX_DOTALL;
  std::unique_ptr<RegexPattern> breaks = compile(R"(<br\s*/?>)", kTagFlags);
  std::unique_ptr<RegexPattern> blockStarts =
      compile(R"(<(p|div|tr|h[1-6]|blockquote|table|section|article|pre)\b[^>]*>)", kTagFlags);
  std::unique_ptr<RegexPattern> blockEnds =
      compile(R"(</(p|div|tr|h[1-6]|blockquote|ul|ol|table|section|article|header|footer|pre)\s*>)",
              kTagFlags);
  std::unique_ptr<RegexPattern> listItem = compile(R"(<li\b[^>]*>)", kTagFlags);
  std::unique_ptr<RegexPattern> cells = compile(R"(</t[dh]\s*>)", kTagFlags);
  std::unique_ptr<RegexPattern> anyTag = compile(R"(<[^>]+>)", kTagFlags);
  std::unique_ptr<RegexPattern> spaces = compile(R"([ \t\u00A0]+)", 0);
  std::unique_ptr<RegexPattern> blankLines = compile(R"(\n{3,})", 0);
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Matching work allowed per replacement step, in ICU's callback ticks (about ten thousand
// matching steps each). Linear patterns over the capped input need far less; a pathological
// input (openers without closers) stops early and keeps the rest of its text unchanged.
struct Budget {
  int64_t ticks;
};

UBool U_CALLCONV onTick(const void* context, int32_t /*steps*/) {
  auto* b = static_cast<Budget*>(const_cast<void*>(context));
  return --b->ticks > 0;
}

int64_t ticksFor(int32_t length) {
  return 200 + static_cast<int64_t>(length) / 100;
}

// Replaces every match by a fixed text.
void replaceAll(const RegexPattern* pattern, UnicodeString& s, const UnicodeString& replacement) {
  if (pattern == nullptr || s.isEmpty()) return;
  UErrorCode st = U_ZERO_ERROR;
  // Reserved once: replacements mostly shrink the text.
  UnicodeString out(s.length() + 16, 0, 0);
  {
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(s, st));
    if (U_FAILURE(st)) return;
    Budget budget{ticksFor(s.length())};
    m->setMatchCallback(onTick, &budget, st);
    int32_t last = 0;
    bool any = false;
    while (m->find(st) && U_SUCCESS(st)) {
      const int32_t a = m->start(st), e = m->end(st);
      out.append(s, last, a - last);
      out.append(replacement);
      last = e;
      any = true;
    }
    if (!any) return;
    out.append(s, last, s.length() - last);
  }
  s = std::move(out);
}

// Reads a numeric reference; none when it does not fit 32 bits or is not a scalar value.
bool numericValue(const UnicodeString& digits, int base, UChar32& out) {
  uint64_t v = 0;
  for (int32_t i = 0; i < digits.length(); ++i) {
    const int d = detail::hexValue(static_cast<unsigned char>(digits.charAt(i) & 0x7f));
    if (d < 0 || d >= base) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (v > 0xffffffffULL) return false;
  }
  if (v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return false;
  // A reference to NUL reads as the replacement character, as browsers read it.
  out = v == 0 ? 0xfffd : static_cast<UChar32>(v);
  return true;
}

bool isAsciiAlnum(UChar c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

const detail::HtmlEntity* findEntity(std::string_view name) {
  const auto table = detail::htmlEntities();
  const auto it =
      std::lower_bound(table.begin(), table.end(), name,
                       [](const detail::HtmlEntity& e, std::string_view n) { return e.name < n; });
  return it != table.end() && it->name == name ? &*it : nullptr;
}

// The longest name of the table, and of those also read without a semicolon.
constexpr size_t kLongestName = 32;
constexpr size_t kLongestBareName = 6;

// The named reference that starts at from (just after "&"), as a browser reads it: the whole name
// when ";" follows it, else the longest of the older names that are read without one ("&copy2024"
// is "©" and "2024"). length: the code units it takes after "&".
const detail::HtmlEntity* namedReference(const UnicodeString& s, int32_t from, int32_t& length) {
  std::string name;
  int32_t i = from;
  for (; i < s.length() && name.size() <= kLongestName && isAsciiAlnum(s.charAt(i)); ++i)
    name.push_back(static_cast<char>(s.charAt(i)));
  if (name.empty()) return nullptr;
  if (i < s.length() && s.charAt(i) == u';')
    if (const detail::HtmlEntity* e = findEntity(name)) {
      length = static_cast<int32_t>(name.size()) + 1;
      return e;
    }
  for (size_t k = std::min(name.size(), kLongestBareName); k > 0; --k)
    if (const detail::HtmlEntity* e = findEntity(std::string_view(name).substr(0, k));
        e && e->bare) {
      length = static_cast<int32_t>(k);
      return e;
    }
  return nullptr;
}

// The numeric reference that starts at from (just after "&#"), ";" required; its length in
// code units after "&".
bool numericReference(const UnicodeString& s, int32_t from, UChar32& c, int32_t& length) {
  int32_t i = from;
  int base = 10;
  if (i < s.length() && (s.charAt(i) == u'x' || s.charAt(i) == u'X')) {
    base = 16;
    ++i;
  }
  const int32_t digits = i;
  while (i < s.length() && s.charAt(i) < 0x80 &&
         detail::hexValue(static_cast<unsigned char>(s.charAt(i))) >= 0 &&
         detail::hexValue(static_cast<unsigned char>(s.charAt(i))) < base)
    ++i;
  if (i == digits || i >= s.length() || s.charAt(i) != u';') return false;
  if (!numericValue(s.tempSubStringBetween(digits, i), base, c)) return false;
  length = i + 1 - (from - 1);
  return true;
}

// One pass, left to right: text a reference produced is never read again.
void decodeEntitiesIn(UnicodeString& s) {
  int32_t amp = s.indexOf(u'&');
  if (amp < 0) return;
  UnicodeString out(s.length() + 16, 0, 0);
  int32_t last = 0;
  bool any = false;
  while (amp >= 0) {
    int32_t length = 0;
    UChar32 c = 0;
    UnicodeString text;
    if (amp + 1 < s.length() && s.charAt(amp + 1) == u'#') {
      if (numericReference(s, amp + 2, c, length)) text.append(c);
    } else if (const detail::HtmlEntity* e = namedReference(s, amp + 1, length)) {
      text = UnicodeString::fromUTF8(
          icu::StringPiece(e->text.data(), static_cast<int32_t>(e->text.size())));
    }
    if (length == 0) {
      amp = s.indexOf(u'&', amp + 1);
      continue;
    }
    out.append(s, last, amp - last);
    out.append(text);
    last = amp + 1 + length;
    any = true;
    amp = s.indexOf(u'&', last);
  }
  if (!any) return;
  out.append(s, last, s.length() - last);
  s = std::move(out);
}

// Raw-text elements hide the rest of the document when never closed, as browsers read them.
constexpr std::u16string_view kHiddenBlocks[] = {u"script", u"style", u"head", u"title",
                                                 u"template"};
bool hidesRestWhenOpen(std::u16string_view name) {
  return name == u"script" || name == u"style";
}

bool sameLetters(const UnicodeString& s, int32_t at, std::u16string_view lowerAscii) {
  if (at < 0 || s.length() - at < static_cast<int32_t>(lowerAscii.size())) return false;
  for (size_t k = 0; k < lowerAscii.size(); ++k) {
    UChar c = s.charAt(at + static_cast<int32_t>(k));
    if (c >= u'A' && c <= u'Z') c = static_cast<UChar>(c + (u'a' - u'A'));
    if (c != lowerAscii[k]) return false;
  }
  return true;
}

bool isWordUnit(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER ||
         u_charType(c) == U_CONNECTOR_PUNCTUATION || (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0 ||
         c == 0x200c || c == 0x200d;
}

bool isRegexSpace(UChar32 c) {
  return c == u'\t' || c == u'\n' || c == u'\f' || c == u'\r' || c == 0x85 || c == 0x0b ||
         u_isUWhiteSpace(c);
}

// Removes every comment; one that is never closed takes the rest of the text with it. Linear:
// each search goes on from where the last one ended.
void removeComments(UnicodeString& s) {
  int32_t open = s.indexOf(u"<!--", 4, 0);
  if (open < 0) return;
  UnicodeString out(s.length(), 0, 0);
  int32_t last = 0;
  while (open >= 0) {
    ++detail::scanSteps;
    out.append(s, last, open - last);
    const int32_t close = s.indexOf(u"-->", 3, open + 4);
    if (close < 0) {
      last = s.length();
      break;
    }
    last = close + 3;
    open = s.indexOf(u"<!--", 4, last);
  }
  out.append(s, last, s.length() - last);
  s = std::move(out);
}

// Removes script, style, head, title and template elements with everything inside them, up to
// the nearest closing tag of the same name. A script or style that is never closed hides the rest
// of the document; the others are left to the later steps. Linear: a failed search for a closing
// tag is remembered per name, so later opening tags of that name do not search again.
void removeHiddenBlocks(UnicodeString& s) {
  const int32_t n = s.length();
  std::array<int32_t, std::size(kHiddenBlocks)> noCloserFrom;
  noCloserFrom.fill(INT32_MAX);
  UnicodeString out;
  bool changed = false;
  int32_t last = 0;
  for (int32_t lt = s.indexOf(u'<'); lt >= 0 && lt < n; lt = s.indexOf(u'<', lt + 1)) {
    ++detail::scanSteps;
    size_t which = std::size(kHiddenBlocks);
    int32_t afterName = 0;
    for (size_t k = 0; k < std::size(kHiddenBlocks); ++k) {
      const auto name = kHiddenBlocks[k];
      if (!sameLetters(s, lt + 1, name)) continue;
      afterName = lt + 1 + static_cast<int32_t>(name.size());
      if (afterName < n && isWordUnit(s.char32At(afterName))) continue;
      which = k;
      break;
    }
    if (which == std::size(kHiddenBlocks)) continue;
    const int32_t gt = s.indexOf(u'>', afterName);
    if (gt < 0) break;  // no tag can end any more
    const auto name = kHiddenBlocks[which];
    int32_t end = -1;
    if (gt + 1 < noCloserFrom[which]) {
      for (int32_t c = s.indexOf(u"</", 2, gt + 1); c >= 0; c = s.indexOf(u"</", 2, c + 2)) {
        ++detail::scanSteps;
        if (!sameLetters(s, c + 2, name)) continue;
        int32_t q = c + 2 + static_cast<int32_t>(name.size());
        while (q < n && isRegexSpace(s.char32At(q))) q = s.moveIndex32(q, 1);
        if (q < n && s.charAt(q) == u'>') {
          end = q + 1;
          break;
        }
      }
      if (end < 0) noCloserFrom[which] = gt + 1;
    }
    if (end < 0 && !hidesRestWhenOpen(name)) continue;
    if (!changed) out = UnicodeString(n, 0, 0);
    changed = true;
    out.append(s, last, lt - last);
    if (end < 0) {
      last = n;
      break;
    }
    last = end;
    lt = end - 1;
  }
  if (!changed) return;
  out.append(s, last, n - last);
  s = std::move(out);
}

bool isSpaceUnit(UChar c) {
  return c == u'\t' || u_charType(c) == U_SPACE_SEPARATOR;
}

// Trims tabs and space separators from both ends of every line.
void trimLines(UnicodeString& s) {
  UnicodeString out(s.length() + 16, 0, 0);
  int32_t start = 0;
  const int32_t n = s.length();
  while (true) {
    int32_t end = s.indexOf(u'\n', start);
    const bool last = end < 0;
    if (last) end = n;
    int32_t a = start, b = end;
    while (a < b && isSpaceUnit(s.charAt(a))) ++a;
    while (b > a && isSpaceUnit(s.charAt(b - 1))) --b;
    out.append(s, a, b - a);
    if (last) break;
    out.append(u'\n');
    start = end + 1;
  }
  s = std::move(out);
}

std::string capped(std::string_view html) {
  if (html.size() <= HTMLText::kMaxInput) return std::string(html);
  size_t cut = HTMLText::kMaxInput;
  while (cut > 0 && (static_cast<unsigned char>(html[cut]) & 0xc0) == 0x80) --cut;
  return std::string(html.substr(0, cut));
}

}  // namespace

std::string HTMLText::toText(std::string_view html) {
  const Patterns& p = patterns();
  UnicodeString s = UnicodeString::fromUTF8(capped(html));
  const UnicodeString none, lf(u"\n"), space(u" ");
  removeComments(s);
  removeHiddenBlocks(s);
  s.findAndReplace(u"\r\n", u"\n");
  s.findAndReplace(u"\n", u" ");
  replaceAll(p.breaks.get(), s, lf);
  replaceAll(p.blockStarts.get(), s, lf);
  replaceAll(p.blockEnds.get(), s, lf);
  replaceAll(p.listItem.get(), s, UnicodeString(u"\n- "));
  replaceAll(p.cells.get(), s, space);
  replaceAll(p.anyTag.get(), s, none);
  decodeEntitiesIn(s);
  replaceAll(p.spaces.get(), s, space);
  trimLines(s);
  replaceAll(p.blankLines.get(), s, UnicodeString(u"\n\n"));
  std::string out;
  s.toUTF8String(out);
  return std::string(detail::trimWhite(out));
}

std::string HTMLText::decodeEntities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  UnicodeString s =
      UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  decodeEntitiesIn(s);
  std::string out;
  s.toUTF8String(out);
  return out;
}

namespace {

// The text with "&", "<", ">" and the double quote escaped; every line break (LF or CR LF) becomes
// lineBreak, a lone CR stays.
std::string escaped(std::string_view text, std::string_view lineBreak) {
  std::string body;
  body.reserve(text.size() + text.size() / 8 + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '&':
        body += "&amp;";
        break;
      case '<':
        body += "&lt;";
        break;
      case '>':
        body += "&gt;";
        break;
      case '"':
        body += "&quot;";
        break;
      case '\r':
        if (i + 1 < text.size() && text[i + 1] == '\n') {
          body += lineBreak;
          ++i;
        } else {
          body.push_back('\r');
        }
        break;
      case '\n':
        body += lineBreak;
        break;
      default:
        body.push_back(c);
    }
  }
  return body;
}

}  // namespace

std::string HTMLText::fromPlainText(std::string_view text) {
  return "<!DOCTYPE html><html><body><div style=\"font-family: -apple-system, Helvetica, "
         "sans-serif; font-size: 14px;\">" +
         escaped(text, "<br>\n") + "</div></body></html>";
}

std::string HTMLText::plainBlock(std::string_view text) {
  return "<div style=\"white-space: pre-wrap\">" + escaped(text, "\n") + "</div>";
}

}  // namespace norl::mime
