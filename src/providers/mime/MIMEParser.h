#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/mime/Bytes.h"
#include "providers/mime/MIMEPart.h"

namespace norl::mime {

// Raw RFC 5322 bytes to a MIMEPart tree. Total: malformed input still yields a tree.
struct MIMEParser {
  MIMEParser() = delete;

  // Multiparts nested deeper than this are kept as leaves (their body untouched), so a hostile
  // message cannot exhaust the stack; real mail stays far below it.
  static constexpr int kMaxDepth = 64;
  // At most this many entities per message: further body parts are not read, so a small hostile
  // body ("--b" lines by the million) cannot turn into gigabytes of empty parts.
  static constexpr int kMaxParts = 10000;
  // The longest boundary RFC 2046 allows; a longer one is refused and its entity kept whole.
  static constexpr size_t kMaxBoundary = 70;

  // The whole message: parsePart(data, "", "text/plain"), its header fields then read again in
  // the charset of its text when they hold raw bytes that are not UTF-8 (see textCharset).
  [[nodiscard]] static MIMEPart parse(std::string_view data);
  // The charset the message's text is in: that of its first plain or HTML part that is no
  // attachment and names one (in its type, or for HTML in its <meta>).
  [[nodiscard]] static std::optional<std::string> textCharset(const MIMEPart& root);
  [[nodiscard]] static MIMEPart parsePart(std::string_view data, std::string_view partId,
                                          std::string_view defaultType);
  // (header block, body) at the first blank line.
  [[nodiscard]] static std::pair<std::string_view, std::string_view> splitHeaderBody(
      std::string_view data);
  // The body parts between "--boundary" lines; preamble and epilogue dropped. Nothing for an
  // empty boundary or one longer than kMaxBoundary.
  [[nodiscard]] static std::vector<std::string_view> splitMultipart(std::string_view body,
                                                                    std::string_view boundary);
};

}  // namespace norl::mime
