#pragma once

// Incremental HTTP/1.1 request parsing under hard size limits. The parser keeps only the unconsumed
// bytes and whether "100 Continue" went out for the request at their head; every call re-examines
// the buffer from its start.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "agents/server/HTTPMessage.h"

namespace norl {

class HTTPParser {
 public:
  struct NeedMore {
    friend bool operator==(const NeedMore&, const NeedMore&) = default;
  };
  struct SendContinue {
    friend bool operator==(const SendContinue&, const SendContinue&) = default;
  };
  struct Failure {
    int status = 400;
    std::string message;
    friend bool operator==(const Failure&, const Failure&) = default;
  };
  using Outcome = std::variant<HTTPRequest, Failure, NeedMore, SendContinue>;

  struct ChunkResult {
    enum class Kind { complete, incomplete, tooLarge, invalid };
    Kind kind = Kind::incomplete;
    std::string body;  // complete only
    size_t end = 0;    // complete only: offset just past the message
  };

  static constexpr size_t kMaxHeaderBytes = 65536;
  static constexpr size_t kMaxBodyBytes = 16777216;
  // Room beyond the header and body limits for chunk framing and what one read adds.
  static constexpr size_t kFramingBytes = 262144;
  // A chunk-size or trailer line longer than this is refused as too large.
  static constexpr size_t kMaxChunkLineBytes = 4096;

  size_t maxHeaderBytes = kMaxHeaderBytes;
  size_t maxBodyBytes = kMaxBodyBytes;
  std::string buffer;
  bool continueSent = false;

  void append(std::string_view bytes) { buffer.append(bytes); }
  // The most a connection holds; a request still incomplete at this size is refused with 413.
  [[nodiscard]] size_t maxBufferBytes() const {
    return maxHeaderBytes + maxBodyBytes + kFramingBytes;
  }
  // Decides on the request at the head of the buffer; a complete one is consumed.
  [[nodiscard]] Outcome next();
  // True while bytes of a request that is not complete yet are waiting.
  [[nodiscard]] bool midRequest() const { return !buffer.empty(); }

  [[nodiscard]] static ChunkResult decodeChunked(std::string_view data, size_t from, size_t max);
};

}  // namespace norl
