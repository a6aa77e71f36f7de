// Address lists and Message-ID lists, and writing each person read back out and reading it again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/models/Person.h"
#include "providers/mime/AddressParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norl::mime;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)AddressParser::messageIds(text);
  for (const norl::Person& p : AddressParser::parseList(text)) {
    (void)AddressParser::parseOne(AddressParser::format(p));
  }
  return 0;
}
