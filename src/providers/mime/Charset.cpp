#include "providers/mime/Charset.h"

#include <unicode/ucnv.h>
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
constexpr std::string_view kAscii = "US-ASCII";
constexpr std::string_view kLatin1 = "ISO-8859-1";
constexpr std::string_view kWin1252 = "windows-1252";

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
  ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &st);
  return cache.emplace(name, std::unique_ptr<UConverter, ConverterDeleter>(c)).first->second.get();
}

// Strict conversion: any illegal, unmapped or truncated sequence fails.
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

std::optional<std::string> decodeAs(std::string_view enc, std::string_view bytes) {
  if (enc == kUtf8) {
    if (detail::isValidUtf8(bytes)) return std::string(bytes);
    return std::nullopt;
  }
  if (enc == kAscii) {
    if (detail::isAscii(bytes)) return std::string(bytes);
    return std::nullopt;
  }
  if (enc == kLatin1) return detail::latin1ToUtf8(bytes);
  if (enc == kWin1252 && detail::isAscii(bytes)) return std::string(bytes);
  return convert(std::string(enc), bytes);
}

}  // namespace

std::optional<std::string> Charset::encoding(std::string_view raw) {
  const std::string name = detail::lower(trimName(raw));
  if (name == "utf-8" || name == "utf8") return std::string(kUtf8);
  if (name == "us-ascii" || name == "ascii" || name == "ansi_x3.4-1968") return std::string(kAscii);
  if (name == "iso-8859-1" || name == "iso8859-1" || name == "latin1" || name == "latin-1" ||
      name == "l1")
    return std::string(kLatin1);
  if (name == "windows-1252" || name == "cp1252" || name == "x-cp1252")
    return std::string(kWin1252);
  if (name == "utf-16") return std::string("UTF-16");
  if (name == "utf-16le") return std::string("UTF-16LE");
  if (name == "utf-16be") return std::string("UTF-16BE");
  if (name.empty() || name.size() > 64 || !detail::isAscii(name)) return std::nullopt;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x21) return std::nullopt;
  UErrorCode st = U_ZERO_ERROR;
  const char* canonical = ucnv_getAlias(name.c_str(), 0, &st);
  if (U_FAILURE(st) || canonical == nullptr) return std::nullopt;
  // A name that maps to one of the table's encodings uses the fast path of that encoding.
  const std::string_view c(canonical);
  if (c == "UTF-8") return std::string(kUtf8);
  if (c == "US-ASCII") return std::string(kAscii);
  if (c == "ISO-8859-1") return std::string(kLatin1);
  if (converter(std::string(c)) == nullptr) return std::nullopt;
  return std::string(c);
}

std::string Charset::decode(std::string_view bytes, std::optional<std::string_view> charset) {
  if (charset) {
    if (auto enc = encoding(*charset)) {
      if (auto text = decodeAs(*enc, bytes)) return std::move(*text);
    }
  }
  if (detail::isValidUtf8(bytes)) return std::string(bytes);
  if (auto text = convert(std::string(kWin1252), bytes)) return std::move(*text);
  return utf8WithReplacement(bytes);
}

}  // namespace norl::mime
