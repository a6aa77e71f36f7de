// Feeds request bytes to the HTTP parser in two slices, as a socket would, and checks that every
// outcome keeps the parser's limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agents/server/HTTPParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = all.empty() ? 0 : data[0] % (all.size() + 1);
  norl::HTTPParser p;
  p.maxHeaderBytes = 4096;
  p.maxBodyBytes = 65536;
  for (std::string_view slice : {all.substr(0, cut), all.substr(cut)}) {
    p.append(slice);
    for (int i = 0; i < 64; ++i) {
      const auto o = p.next();
      if (auto* r = std::get_if<norl::HTTPRequest>(&o)) {
        if (r->body.size() > p.maxBodyBytes) std::abort();
        (void)r->keepAlive();
        (void)r->path();
        continue;
      }
      if (auto* f = std::get_if<norl::HTTPParser::Failure>(&o)) {
        if (f->status < 400 || f->message.empty()) std::abort();
        return 0;
      }
      break;
    }
  }
  return 0;
}
