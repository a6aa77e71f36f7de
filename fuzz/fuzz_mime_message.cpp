// Whole messages: the entity parser (nesting, boundaries, transfer encodings) and content
// extraction (charsets, file names, HTML rendered to text).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "providers/mime/MIMEContent.h"
#include "providers/mime/MIMEParser.h"
#include "providers/mime/MailEnvelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norl::mime;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const MIMEPart root = MIMEParser::parse(bytes);
  std::function<void(const MIMEPart&)> visit = [&](const MIMEPart& p) {
    (void)p.filename();
    (void)p.contentId();
    (void)p.charset();
    for (const MIMEPart& c : p.parts) visit(c);
  };
  visit(root);
  (void)MailEnvelope(root.headers);
  (void)MIMEContent::extract(root);
  return 0;
}
