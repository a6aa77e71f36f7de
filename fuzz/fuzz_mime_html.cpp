// HTML to text, character references and text to HTML.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "providers/mime/HTMLText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norl::mime;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)HTMLText::toText(text);
  (void)HTMLText::decodeEntities(text);
  (void)HTMLText::fromPlainText(text);
  return 0;
}
