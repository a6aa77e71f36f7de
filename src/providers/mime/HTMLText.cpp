#include "providers/mime/HTMLText.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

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
  std::unique_ptr<RegexPattern> entity = compile(R"(&(#[0-9]+|#[xX][0-9a-fA-F]+|[a-zA-Z]+);)", 0);
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

const std::map<std::string, std::u16string, std::less<>>& named() {
  static const std::map<std::string, std::u16string, std::less<>> table = {
      {"amp", u"&"},         {"lt", u"<"},          {"gt", u">"},          {"quot", u"\""},
      {"apos", u"'"},        {"nbsp", u" "},        {"copy", u"\u00A9"},   {"reg", u"\u00AE"},
      {"trade", u"\u2122"},  {"hellip", u"\u2026"}, {"mdash", u"-"},       {"ndash", u"-"},
      {"lsquo", u"\u2018"},  {"rsquo", u"\u2019"},  {"ldquo", u"\u201C"},  {"rdquo", u"\u201D"},
      {"euro", u"\u20AC"},   {"pound", u"\u00A3"},  {"laquo", u"\u00AB"},  {"raquo", u"\u00BB"},
      {"middot", u"\u00B7"}, {"bull", u"\u2022"},   {"eacute", u"\u00E9"}, {"egrave", u"\u00E8"},
      {"agrave", u"\u00E0"}, {"ccedil", u"\u00E7"}, {"uuml", u"\u00FC"},   {"ouml", u"\u00F6"},
      {"auml", u"\u00E4"},   {"zwnj", u""}};
  return table;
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

void decodeEntitiesIn(UnicodeString& s) {
  if (s.indexOf(u'&') < 0) return;
  const RegexPattern* pattern = patterns().entity.get();
  if (pattern == nullptr) return;
  UErrorCode st = U_ZERO_ERROR;
  // Reserved once: replacements mostly shrink the text.
  UnicodeString out(s.length() + 16, 0, 0);
  {
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(s, st));
    if (U_FAILURE(st)) return;
    int32_t last = 0;
    bool any = false;
    while (m->find(st) && U_SUCCESS(st)) {
      const int32_t a = m->start(st), e = m->end(st);
      const UnicodeString inner = m->group(1, st);
      out.append(s, last, a - last);
      last = e;
      any = true;
      UChar32 c = 0;
      if (inner.startsWith(u"#x") || inner.startsWith(u"#X")) {
        if (numericValue(inner.tempSubString(2), 16, c)) {
          out.append(c);
          continue;
        }
      } else if (inner.startsWith(u"#")) {
        if (numericValue(inner.tempSubString(1), 10, c)) {
          out.append(c);
          continue;
        }
      } else {
        std::string key;
        UnicodeString(inner).toLower(icu::Locale::getRoot()).toUTF8String(key);
        const auto& table = named();
        if (auto it = table.find(key); it != table.end()) {
          out.append(UnicodeString(it->second.data(), static_cast<int32_t>(it->second.size())));
          continue;
        }
      }
      out.append(s, a, e - a);
    }
    if (!any) return;
    out.append(s, last, s.length() - last);
  }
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
