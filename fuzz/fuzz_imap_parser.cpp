// One frame read as a server response, with every value accessor and the response-code reader
// applied. Parsing is total: nothing may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "providers/imap/IMAPClient.h"
#include "providers/imap/IMAPParser.h"

namespace {

void visit(const norl::imap::IMAPValue& v) {
  (void)v.text();
  (void)v.number();
  (void)v.data();
  if (const auto* items = v.list())
    for (const auto& i : *items) visit(i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norl::imap;
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  const IMAPResponse r = IMAPParser::parse(frame);
  for (const auto& v : r.untagged.values) visit(v);
  const IMAPFetch fetch(r.untagged.number, r.untagged.values);
  (void)fetch.size();
  (void)fetch.body();
  (void)IMAPParser::responseCode(r.text);
  (void)IMAPClient::copyUID(r.text);
  (void)IMAPClient::expandSet(r.text);
  return 0;
}
