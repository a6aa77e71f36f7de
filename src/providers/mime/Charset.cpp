#include "providers/mime/Charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "providers/mime/TextRules.h"

namespace norl::mime {
namespace {

constexpr std::string_view kUtf8 = "UTF-8";
constexpr std::string_view kWin1252 = "windows-1252";
constexpr std::string_view kGbk = "GBK";
constexpr std::string_view kUhc = "windows-949";

bool isBlankOrQuote(int32_t c) {
  return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trimName(std::string_view s) {
  // Charset names are short: only the first 256 bytes are looked at.
  return detail::trimBy(s.substr(0, s.size() > 256 ? 256 : s.size()), isBlankOrQuote);
}

struct ConverterDeleter {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Each illegal, unmapped or cut-off sequence becomes one U+FFFD, whatever substitution character
// the converter's own table names (some single-byte tables name U+001A).
void U_CALLCONV substituteReplacement(const void* /*context*/, UConverterToUnicodeArgs* args,
                                      const char* /*bytes*/, int32_t /*length*/,
                                      UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close or clone: nothing to write
  static const UChar kReplacement = 0xfffd;
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

// ICU converters are not thread-safe; each thread keeps the few it has used.
UConverter* converter(const std::string& name) {
  thread_local std::unordered_map<std::string, std::unique_ptr<UConverter, ConverterDeleter>> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second.get();
  if (cache.size() > 64) cache.clear();
  UErrorCode st = U_ZERO_ERROR;
  UConverter* c = ucnv_open(name.c_str(), &st);
  if (U_FAILURE(st) || c == nullptr) {
    if (c) ucnv_close(c);
    return nullptr;
  }
  ucnv_setToUCallBack(c, substituteReplacement, nullptr, nullptr, nullptr, &st);
  return cache.emplace(name, std::unique_ptr<UConverter, ConverterDeleter>(c)).first->second.get();
}

// U+FFFD for every sequence the charset cannot read; none only when no converter opens or the
// input is too large for one.
std::optional<std::string> convert(const std::string& name, std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(INT32_MAX / 4)) return std::nullopt;
  UConverter* cnv = converter(name);
  if (cnv == nullptr) return std::nullopt;
  std::vector<UChar> buf(bytes.size() + 16);
  UErrorCode st = U_ZERO_ERROR;
  ucnv_resetToUnicode(cnv);
  int32_t len = ucnv_toUChars(cnv, buf.data(), static_cast<int32_t>(buf.size()), bytes.data(),
                              static_cast<int32_t>(bytes.size()), &st);
  if (st == U_BUFFER_OVERFLOW_ERROR) {
    buf.resize(static_cast<size_t>(len) + 1);
    st = U_ZERO_ERROR;
    ucnv_resetToUnicode(cnv);
    len = ucnv_toUChars(cnv, buf.data(), static_cast<int32_t>(buf.size()), bytes.data(),
                        static_cast<int32_t>(bytes.size()), &st);
  }
  if (U_FAILURE(st)) return std::nullopt;
  std::string out;
  int32_t need = 0;
  st = U_ZERO_ERROR;
  u_strToUTF8WithSub(nullptr, 0, &need, buf.data(), len, 0xfffd, nullptr, &st);
  out.resize(static_cast<size_t>(need));
  st = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), need, &need, buf.data(), len, 0xfffd, nullptr, &st);
  if (U_FAILURE(st) && st != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  return out;
}

std::string utf8WithReplacement(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t i = 0, n = bytes.size();
  while (i < n) {
    if (p[i] < 0x80) {
      out.push_back(static_cast<char>(p[i++]));
      continue;
    }
    int32_t j = 0;
    const int32_t len = n - i > 8 ? 8 : static_cast<int32_t>(n - i);
    UChar32 c;
    U8_NEXT(p + i, j, len, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + i, static_cast<size_t>(j));
    }
    i += static_cast<size_t>(j);
  }
  return out;
}

// True when the bytes read as UTF-8 at least as often as not: no fewer well-formed multi-byte
// sequences than bad runs, and at least one of them. Text in a single-byte charset almost never
// forms a valid UTF-8 sequence, while UTF-8 with a stray or cut-off byte still holds mostly good
// ones. Adjacent bad bytes are one fault (a character cut short or written in CESU-8 splits into
// several pieces), and a tie goes to UTF-8 because the one well-formed sequence is rarely chance.
bool mostlyUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t i = 0, n = bytes.size(), good = 0, bad = 0;
  bool inBadRun = false;
  while (i < n) {
    if (p[i] < 0x80) {
      inBadRun = false;
      ++i;
      continue;
    }
    int32_t j = 0;
    const int32_t len = n - i > 8 ? 8 : static_cast<int32_t>(n - i);
    UChar32 c;
    U8_NEXT(p + i, j, len, c);
    if (c >= 0) {
      ++good;
      inBadRun = false;
    } else if (!inBadRun) {
      ++bad;
      inBadRun = true;
    }
    i += static_cast<size_t>(j);
  }
  return good > 0 && good >= bad;
}

std::string decodeAs(std::string_view enc, std::string_view bytes) {
  if (enc == kUtf8) {
    if (detail::isValidUtf8(bytes)) return std::string(bytes);
    return utf8WithReplacement(bytes);
  }
  if (enc == kWin1252 && detail::isAscii(bytes)) return std::string(bytes);
  if (auto text = convert(std::string(enc), bytes)) return std::move(*text);
  return utf8WithReplacement(bytes);
}

// Labels read as a wider encoding, as browsers read them: Latin-1 and ASCII mail is mostly
// Windows-1252 (curly quotes, dashes, the euro sign), GB2312 mail holds GBK characters and EUC-KR
// mail the unified Hangul code's.
std::optional<std::string_view> widerEncoding(const std::string& name) {
  static const std::unordered_map<std::string, std::string_view> labels = {
      {"us-ascii", kWin1252},
      {"ascii", kWin1252},
      {"ansi_x3.4-1968", kWin1252},
      {"iso-8859-1", kWin1252},
      {"iso8859-1", kWin1252},
      {"latin1", kWin1252},
      {"latin-1", kWin1252},
      {"l1", kWin1252},
      {"windows-1252", kWin1252},
      {"cp1252", kWin1252},
      {"x-cp1252", kWin1252},
      {"gb2312", kGbk},
      {"gb_2312", kGbk},
      {"gb_2312-80", kGbk},
      {"csgb2312", kGbk},
      {"chinese", kGbk},
      {"iso-ir-58", kGbk},
      {"csiso58gb231280", kGbk},
      {"gbk", kGbk},
      {"x-gbk", kGbk},
      {"euc-kr", kUhc},
      {"cseuckr", kUhc},
      {"korean", kUhc},
      {"ks_c_5601-1987", kUhc},
      {"ks_c_5601-1989", kUhc},
      {"ksc5601", kUhc},
      {"ksc_5601", kUhc},
      {"iso-ir-149", kUhc},
      {"csksc56011987", kUhc},
      {"windows-949", kUhc}};
  if (auto it = labels.find(name); it != labels.end()) return it->second;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Charset::encoding(std::string_view raw) {
  const std::string name = detail::lower(trimName(raw));
  if (name == "utf-8" || name == "utf8") return std::string(kUtf8);
  if (auto wider = widerEncoding(name)) return std::string(*wider);
  if (name == "utf-16" || name == "utf16") return std::string("UTF-16");
  if (name == "utf-16le") return std::string("UTF-16LE");
  if (name == "utf-16be") return std::string("UTF-16BE");
  if (name.empty() || name.size() > 64 || !detail::isAscii(name)) return std::nullopt;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x21) return std::nullopt;
  UErrorCode st = U_ZERO_ERROR;
  const char* canonical = ucnv_getAlias(name.c_str(), 0, &st);
  if (U_FAILURE(st) || canonical == nullptr) return std::nullopt;
  // Other names of UTF-8, Latin-1 and ASCII take the same road as the names above.
  const std::string_view c(canonical);
  if (c == "UTF-8") return std::string(kUtf8);
  if (c == "US-ASCII" || c == "ISO-8859-1") return std::string(kWin1252);
  if (converter(std::string(c)) == nullptr) return std::nullopt;
  return std::string(c);
}

std::string Charset::decode(std::string_view bytes, std::optional<std::string_view> charset) {
  // A known charset is trusted: a bad sequence spoils one character, not the text.
  if (charset)
    if (auto enc = encoding(*charset)) return decodeAs(*enc, bytes);
  if (detail::isValidUtf8(bytes)) return std::string(bytes);
  // A stray byte in UTF-8 text spoils one character, not the whole text.
  if (mostlyUtf8(bytes)) return utf8WithReplacement(bytes);
  return decodeAs(kWin1252, bytes);
}

bool Charset::isStateful(std::string_view charset) {
  const auto enc = encoding(charset);
  if (!enc || *enc == kUtf8 || *enc == kWin1252) return false;
  const UConverter* c = converter(*enc);
  if (c == nullptr) return false;
  switch (ucnv_getType(c)) {
    case UCNV_ISO_2022:
    case UCNV_HZ:
    case UCNV_UTF7:
    case UCNV_IMAP_MAILBOX:
    case UCNV_EBCDIC_STATEFUL:
      return true;
    default:
      return false;
  }
}

}  // namespace norl::mime
