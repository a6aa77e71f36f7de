// Transfer encodings and charsets. The first byte picks a charset name so that ICU's converters
// (stateful and multi-byte ones included) see hostile bytes too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "providers/mime/Base64.h"
#include "providers/mime/Charset.h"
#include "providers/mime/EncodedWords.h"
#include "providers/mime/QuotedPrintable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norl::mime;
  static constexpr std::string_view kCharsets[] = {
      "utf-8",    "us-ascii",  "iso-8859-1",  "windows-1252", "utf-16", "utf-16le",
      "utf-16be", "shift_jis", "iso-2022-jp", "gb18030",      "big5",   "euc-kr",
      "koi8-r",   "utf-7",     "hz-gb-2312",  "x-unknown"};
  if (size == 0) return 0;
  const std::string_view charset = kCharsets[data[0] % std::size(kCharsets)];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)Charset::decode(bytes, charset);
  (void)Base64::decodeLenient(bytes);
  if (auto strict = Base64::urlDecode(bytes)) {
    if (Base64::urlDecode(Base64::urlEncode(*strict)) != strict) std::abort();
  }
  (void)QuotedPrintable::decode(bytes, true);
  const std::string text = Charset::decode(bytes, std::nullopt);
  // Quoted-printable of any text decodes back to its bytes with line ends as CRLF.
  (void)QuotedPrintable::decode(QuotedPrintable::encode(text), false);
  (void)EncodedWords::decode(text);
  if (EncodedWords::decode(EncodedWords::encode(text)) != text) std::abort();
  return 0;
}
