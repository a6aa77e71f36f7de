#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "providers/imap/IMAPResponse.h"

namespace norl::imap {

// Cuts the bytes an IMAP server sends into whole responses: each frame is the response's lines with
// the bytes of every literal it carries, without the final line terminator.
class IMAPResponseFramer {
 public:
  // No frame may grow beyond this, literals included: a server announcing more fails the
  // connection instead of making the client buffer without end.
  static constexpr size_t kMaxFrame = size_t{64} << 20;

  void append(std::string_view chunk);
  // The next complete response, removed from the buffer; none while it has not fully arrived.
  // Throws IMAPError protocolError when a response would exceed kMaxFrame.
  [[nodiscard]] std::optional<Bytes> nextFrame();
  // Bytes received and not yet handed out.
  [[nodiscard]] size_t pending() const noexcept { return buffer_.size() - start_; }

 private:
  // The announced literal length when the line ending at `end` closes with {n} or {n+}.
  [[nodiscard]] std::optional<int64_t> literalLength(size_t end) const;
  void compact();

  Bytes buffer_;
  size_t start_ = 0;   // where the next frame begins
  size_t line_ = 0;    // where the line being scanned begins (after any literal of this frame)
  size_t search_ = 0;  // how far that line has been searched for its line feed
};

}  // namespace norl::imap
