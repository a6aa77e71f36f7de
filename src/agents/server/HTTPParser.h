#pragma once

// Incremental HTTP/1.1 request parsing under hard size limits. The parser keeps its place between
// reads (where the search for the blank line stopped, how far into a chunked body it is), so each
// byte received is looked at a bounded number of times however it is split into reads. Bytes of
// a request's body go straight into that request; consumed bytes at the front of the buffer are
// dropped now and then rather than once per request.

#include <cstddef>
#include <cstdint>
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
  // The header block is parsed and its body not read yet (only when reportHead is set): the
  // caller may look at head() and refuse the request before its body is taken in.
  struct HeadReady {
    friend bool operator==(const HeadReady&, const HeadReady&) = default;
  };
  struct Failure {
    int status = 400;
    std::string message;
    friend bool operator==(const Failure&, const Failure&) = default;
  };
  using Outcome = std::variant<HTTPRequest, Failure, NeedMore, SendContinue, HeadReady>;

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
  // The most one read takes in.
  static constexpr size_t kReadBytes = 262144;

  size_t maxHeaderBytes = kMaxHeaderBytes;
  size_t maxBodyBytes = kMaxBodyBytes;
  bool continueSent = false;
  // Stop once per request when its header block is parsed (HeadReady).
  bool reportHead = false;

  void append(std::string_view bytes);
  // The most raw bytes one request may take (head, body and chunk framing together); a request
  // still incomplete at this size is refused with 413.
  [[nodiscard]] size_t maxBufferBytes() const {
    return maxHeaderBytes + maxBodyBytes + kFramingBytes;
  }
  // Drops everything held and starts afresh, giving the memory back.
  void release();
  // Decides on the request at the head of the buffer; a complete one is consumed.
  [[nodiscard]] Outcome next();

  // The request whose header block is parsed, its body as far as it has come; valid from
  // HeadReady until next() returns the request.
  [[nodiscard]] const HTTPRequest& head() const { return request_; }
  // True once the current request's header block is complete.
  [[nodiscard]] bool headComplete() const { return phase_ != Phase::head; }
  // True while bytes of a request that is not complete yet are waiting.
  [[nodiscard]] bool midRequest() const { return headComplete() || pos_ < buffer_.size(); }
  // True after HeadReady while body bytes of the request have still to come (a chunked body
  // counts as such until it is decoded).
  [[nodiscard]] bool bodyWaiting() const {
    return phase_ == Phase::chunked ||
           (phase_ == Phase::lengthBody && lengthLeft_ > buffer_.size() - pos_);
  }
  // Received bytes not yet consumed.
  [[nodiscard]] std::string_view pending() const { return std::string_view(buffer_).substr(pos_); }
  // How many bytes the next read may take: what the parser can still need without going over
  // its limits (never 0 after NeedMore or SendContinue).
  [[nodiscard]] size_t readRoom() const;
  // Memory held by this parser: its buffer and the body of the request being read.
  [[nodiscard]] size_t heldBytes() const { return heapBytes(buffer_) + heapBytes(request_.body); }
  // What a string holds beyond its own object (nothing while it fits inside).
  [[nodiscard]] static size_t heapBytes(const std::string& s) {
    return s.capacity() > std::string().capacity() ? s.capacity() : 0;
  }
  // The bytes the current request's body is known to need: its Content-Length, or for a chunked
  // body what has come plus the rest of the chunk announced. 0 before the header block is done.
  [[nodiscard]] size_t bodyBytesPromised() const;
  // Bytes looked at, copied or moved so far: the parser's work, for tests and benchmarks.
  [[nodiscard]] uint64_t examined() const { return examined_; }

  [[nodiscard]] static ChunkResult decodeChunked(std::string_view data, size_t from, size_t max);

  // Decodes a chunked body piece by piece, keeping its place between calls.
  struct ChunkDecoder {
    enum class Step { sizeLine, data, dataEnd, trailer };
    Step step = Step::sizeLine;
    uint64_t remaining = 0;  // of the chunk being read
    size_t lineScan = 0;     // where the search for the current line's end resumes
    // Moves pos over what data holds from pos on, appending chunk data to body.
    ChunkResult::Kind feed(std::string_view data, size_t& pos, std::string& body, size_t max,
                           uint64_t& examined);
  };

 private:
  enum class Phase { head, lengthBody, chunked };

  Outcome finishHead(size_t headEnd);
  Outcome bodyStep();
  HTTPRequest complete();
  void compact();

  std::string buffer_;
  size_t pos_ = 0;   // the first byte not yet consumed
  size_t scan_ = 0;  // where the search for the blank line resumes
  Phase phase_ = Phase::head;
  bool headReported_ = false;
  HTTPRequest request_;
  uint64_t lengthLeft_ = 0;
  ChunkDecoder chunks_;
  uint64_t requestBytes_ = 0;  // raw bytes of the current request consumed so far
  uint64_t examined_ = 0;
};

}  // namespace norl
