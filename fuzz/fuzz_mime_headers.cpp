// Header blocks and the values read from them: fields, structured values with RFC 2231 pieces,
// encoded words, dates and the whole envelope. Nothing may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "providers/mime/HeaderValue.h"
#include "providers/mime/MIMEHeaders.h"
#include "providers/mime/MailDate.h"
#include "providers/mime/MailEnvelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norl::mime;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const MIMEHeaders headers = MIMEHeaders::parseBytes(bytes);
  for (const HeaderField& f : headers.fields) {
    (void)HeaderValue::parse(f.value);
    (void)headers.decoded(f.name);
    (void)MailDate::parse(f.value);
    (void)MailDate::parseIMAPInternal(f.value);
  }
  (void)MailEnvelope(headers).ancestry();
  return 0;
}
