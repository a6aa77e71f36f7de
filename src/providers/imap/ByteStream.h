#pragma once

#include <string_view>

#include "providers/mime/Bytes.h"

namespace norl::imap {

// A two-way byte stream under the IMAP client. Blocking calls that throw ProviderError offline.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Writes all of the bytes.
  virtual void send(std::string_view bytes) = 0;
  // The next bytes that arrived (at least one); empty when the peer ended the stream.
  virtual mime::Bytes receive() = 0;
  virtual void close() = 0;
};

}  // namespace norl::imap
