// Server bytes cut into frames at fuzzer-chosen chunk boundaries, each frame parsed and read
// through the accessors the provider uses. Nothing may crash, hang or read out of bounds, and the
// frames must not depend on how the bytes were chunked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "providers/imap/IMAPError.h"
#include "providers/imap/IMAPParser.h"
#include "providers/imap/IMAPResponseFramer.h"

namespace {

std::vector<std::string> frames(std::string_view bytes, size_t step) {
  norl::imap::IMAPResponseFramer framer;
  std::vector<std::string> out;
  try {
    for (size_t i = 0; i < bytes.size(); i += step) {
      framer.append(bytes.substr(i, step));
      while (auto f = framer.nextFrame()) out.push_back(*f);
    }
  } catch (const norl::imap::IMAPError&) {
    out.push_back("<too large>");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto whole = frames(bytes, bytes.size() + 1);
  const auto chunked = frames(bytes, step);
  if (whole != chunked) __builtin_trap();
  for (const auto& f : whole) {
    const auto r = norl::imap::IMAPParser::parse(f);
    const norl::imap::IMAPFetch fetch(r.untagged.number, r.untagged.values);
    (void)fetch.uid();
    (void)fetch.flags();
    (void)fetch.internalDate();
    (void)fetch.header();
    (void)norl::imap::IMAPParser::responseCode(r.text);
    (void)norl::imap::IMAPParser::responseCode(r.untagged.text);
  }
  return 0;
}
