#include "agents/support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "core/util/Text.h"

namespace norl::test {

// Names match without regard to ASCII case, and the first of several equal headers wins.
std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (text::iequalsAscii(n, name)) return v;
  return std::nullopt;
}

RawClient::RawClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

void RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void RawClient::sendAtOnce() {
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void RawClient::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
  // The peer's kernel has the end of stream once it has acknowledged our FIN (we leave FIN_WAIT1).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        info.tcpi_state != TCP_FIN_WAIT1)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// False means either time-out or end of stream; eof_ tells them apart. A failed recv counts as end
// of stream too.
bool RawClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // poll takes a negative time-out as endless, so a passed deadline has to stop here.
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char tmp[65536];
  const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

std::optional<RawResponse> RawClient::read(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t headEnd;
  while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;
  RawResponse r;
  const std::string head = buf_.substr(0, headEnd);
  size_t pos = head.find("\r\n");
  r.statusLine = head.substr(0, pos);
  // "HTTP/1.1 " is nine characters long, so "HTTP/1.1 202 Accepted" yields 202.
  r.status = std::stoi(r.statusLine.substr(9, 3));
  while (pos != std::string::npos && pos < head.size()) {
    const size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(start, end - start);
    const size_t colon = line.find(": ");
    r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = end == head.size() ? std::string::npos : end;
  }
  size_t length = 0;
  if (auto cl = r.header("Content-Length")) length = std::stoul(*cl);
  // Nothing leaves buf_ until the whole answer is in, so a read that timed out can be repeated.
  while (buf_.size() < headEnd + 4 + length)
    if (!fill(deadline)) return std::nullopt;
  r.body = buf_.substr(headEnd + 4, length);
  buf_.erase(0, headEnd + 4 + length);
  return r;
}

std::string RawClient::readBytes(size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buf_.size() < n)
    if (!fill(deadline)) break;
  std::string out = buf_.substr(0, std::min(n, buf_.size()));
  buf_.erase(0, out.size());
  return out;
}

bool RawClient::closedByPeer(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Bytes that arrive while waiting stay in buf_ for a later read.
  while (!eof_)
    if (!fill(deadline) && !eof_) return false;
  return true;
}

}  // namespace norl::test
