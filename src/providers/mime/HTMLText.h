#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norl::mime {

// The program's two small conversions between HTML and plain text.
struct HTMLText {
  HTMLText() = delete;

  // HTML beyond this many bytes is not rendered: the regular-expression chain stays bounded on
  // hostile bodies, and a text view of the first part of a huge message is all anyone reads.
  static constexpr size_t kMaxInput = 512 * 1024;

  // Readable plain text of an HTML mail body: blocks become lines, list items "- " lines, cells
  // spaces, other tags vanish, references decoded, white space collapsed.
  [[nodiscard]] static std::string toText(std::string_view html);
  // Numeric and the common named character references; unknown ones stay as written.
  [[nodiscard]] static std::string decodeEntities(std::string_view text);
  // A minimal HTML document showing the text with its line breaks.
  [[nodiscard]] static std::string fromPlainText(std::string_view text);
  // The text as one block of an HTML body, its line breaks and runs of spaces kept.
  [[nodiscard]] static std::string plainBlock(std::string_view text);
};

}  // namespace norl::mime
