// Parses arbitrary bytes as JSON; whatever parses must encode to text that parses back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agents/mcp/JSONValue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  norl::JSONValue v;
  try {
    v = norl::JSONValue::parse(text);
  } catch (const norl::JSONParseError&) {
    return 0;
  }
  const std::string once = v.encoded();
  const norl::JSONValue back = norl::JSONValue::parse(once);
  if (back.encoded() != once) std::abort();
  (void)v.encodedPretty();
  return 0;
}
