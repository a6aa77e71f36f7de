#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norl::mime {

// Charset names of mail and the one way bytes become text.
struct Charset {
  Charset() = delete;

  // The converter a charset name stands for (trimmed of blanks and quotes, any case): the names of
  // the fixed table (Latin-1 and ASCII labels read as Windows-1252, GB2312 as GBK, EUC-KR as
  // its unified Hangul superset), then ICU's registry of IANA names. None when neither knows it.
  [[nodiscard]] static std::optional<std::string> encoding(std::string_view name);
  // The bytes as text: in the named charset when it is known, each sequence it cannot read
  // becoming one U+FFFD; with no charset or an unknown one, UTF-8 when valid or mostly valid (each
  // bad sequence one U+FFFD), else Windows-1252.
  // Always returns UTF-8 text.
  [[nodiscard]] static std::string decode(std::string_view bytes,
                                          std::optional<std::string_view> charset);
  // True for a known charset whose bytes depend on shift states (ISO-2022, HZ, UTF-7).
  [[nodiscard]] static bool isStateful(std::string_view charset);
};

}  // namespace norl::mime
