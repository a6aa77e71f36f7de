#pragma once

// A raw loopback client for tests: it writes exact bytes and reads whole HTTP responses back.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norl::test {

struct RawResponse {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;  // any case
};

class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view bytes);
  // Sends each write at once (no Nagle delay), so small writes arrive as reads of their own.
  void sendAtOnce();
  // Ends our side of the stream and returns once the peer has received that end.
  void shutdownWrite();
  // Reads one whole response (by Content-Length); absent when the peer closed first or on time-out.
  std::optional<RawResponse> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads exactly n bytes (for the interim 100 Continue); what arrived when fewer came.
  std::string readBytes(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server closed the connection (end of stream) within the time-out.
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  [[nodiscard]] bool connected() const { return fd_ >= 0; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace norl::test
