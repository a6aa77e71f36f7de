#pragma once

#include <chrono>
#include <optional>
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
  // No wait of send() or receive() goes past this point in time (none: their own time-outs only).
  virtual void limitTo(std::optional<std::chrono::steady_clock::time_point> deadline) {}
  // Ends a send() or receive() waiting on another thread (it then fails); callable from any
  // thread, any number of times.
  virtual void interrupt() noexcept {}
};

}  // namespace norl::imap
