/*
 * Runs an HTTP server on a loopback port whose answers follow a test's instructions down to how
 * the body is framed, paced and ended. An acceptor thread gives each connection to its own worker,
 * which parses one request, has replyTo record it and choose the reply, then writes that reply
 * out. The script, the routes, the request log and the worker list are shared between threads
 * under one mutex. A byte written to a pipe at destruction wakes every thread that is waiting in
 * poll. The free functions build packed or deeply nested bodies to put in replies.
 */
#include "support/HostileServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace norl::test {
namespace {

// The cast to unsigned char matters because tolower is undefined for negative char values, which
// bytes above 127 can be.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Turns %XX into its byte, so "a%20b" gives "a b". A percent sign without two hex digits after it
// is kept as it stands, and so is "+".
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Packs `total` bytes of input, produced piece by piece by `feed`, as one gzip member.
template <class Feed>
std::string deflateGzip(size_t total, Feed feed) {
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own. The feed must return at least one byte while input remains, or the loop would not end,
  // and its view must stay valid until the next call.
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out;
  char buffer[65536];
  size_t given = 0;
  int flush = Z_NO_FLUSH;
  do {
    std::string_view piece;
    if (given < total) {
      piece = feed(given);
      given += piece.size();
    }
    // Finishing is asked for together with the last piece. With a total of 0 the first pass
    // already finishes, which gives a valid empty member.
    flush = given >= total ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    // A full output buffer means deflate may have more to give, so it is called again until it
    // leaves room. Only then has it used up the whole piece, and next_in can move on.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

std::string gzipped(std::string_view bytes) {
  return deflateGzip(bytes.size(), [&](size_t at) { return bytes.substr(at, 1 << 20); });
}

// One shared block of 1 MiB is fed again and again, so the unpacked size is not held in memory. A
// size of 2.5 MiB takes two full blocks and then half of one.
std::string gzipBomb(size_t size) {
  static const std::string zeros(1 << 20, '\0');
  return deflateGzip(size, [&](size_t at) {
    return std::string_view(zeros).substr(0, std::min(zeros.size(), size - at));
  });
}

std::string nestedArrays(size_t depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

HostileServer::Reply HostileServer::Reply::json(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
  return r;
}

HostileServer::Reply HostileServer::Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

HostileServer::Reply& HostileServer::Reply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}
HostileServer::Reply& HostileServer::Reply::gzipped() {
  gzip = true;
  return *this;
}
HostileServer::Reply& HostileServer::Reply::chunked() {
  framing = Framing::chunked;
  return *this;
}
HostileServer::Reply& HostileServer::Reply::cut(size_t bytes) {
  cutAfter = bytes;
  return *this;
}
// Chunked framing gives the client no length to stop at, and handle leaves out the closing chunk
// for a held reply, so the client sees a body that has not ended.
HostileServer::Reply& HostileServer::Reply::leftOpen() {
  holdOpen = true;
  framing = Framing::chunked;
  return *this;
}
HostileServer::Reply& HostileServer::Reply::drip(size_t bytes, std::chrono::milliseconds pause) {
  dripBytes = bytes;
  dripPause = pause;
  return *this;
}

// The headers come from the parsed map, so they appear in name order with lower-case names.
HostileServer::Reply HostileServer::echo(const Request& request, int status) {
  std::string page = "<html><body><h1>Bad Gateway</h1><pre>" + request.method + " " +
                     request.target + "\n";
  for (const auto& [name, value] : request.headers) page += name + ": " + value + "\n";
  page += "\n" + request.body + "</pre></body></html>";
  Reply r;
  r.status = status;
  r.body = std::move(page);
  r.headers.emplace_back("Content-Type", "text/html");
  return r;
}

std::optional<std::string> HostileServer::Request::header(const std::string& name) const {
  const auto it = headers.find(lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// An item without "=" counts as present with an empty value: for "/p?a=1&b", "b" gives "" and "c"
// gives nullopt. Names are decoded before they are compared.
std::optional<std::string> HostileServer::Request::query(const std::string& name) const {
  const auto question = target.find('?');
  if (question == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(question + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto item = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = item.find('=');
    if (percentDecoded(item.substr(0, eq)) == name)
      return eq == std::string_view::npos ? "" : percentDecoded(item.substr(eq + 1));
  }
  return std::nullopt;
}

// The port is left at 0 for the system to pick, and getsockname then tells which one it was. The
// acceptor starts last, when the sockets and the port are ready for it.
HostileServer::HostileServer() {
  if (::pipe(wake_) != 0) throw std::runtime_error("pipe failed");
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
      ::listen(listener_, 64) ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length))
    throw std::runtime_error("hostile server cannot listen");
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

// The byte is not read by anyone, so the pipe stays readable and wakes all pollers, however many
// there are. The acceptor is joined first: after that no worker can be added, and the list can be
// walked without the lock. The descriptors are closed last because the threads still poll them
// until they end.
HostileServer::~HostileServer() {
  stopping_ = true;
  const char one = 1;
  (void)!::write(wake_[1], &one, 1);
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string HostileServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HostileServer::script(Reply reply) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(reply));
}

void HostileServer::route(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(handler);
}

// Returns a copy made under the lock, so a test can look through it while workers go on recording.
std::vector<HostileServer::Request> HostileServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HostileServer::serve() {
  for (;;) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The pipe is looked at before the listener, so a stopping server takes no further connection.
    if (fds[0].revents) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // The worker owns the accepted socket and closes it on whichever path handle returns. Its
    // thread object is kept for the destructor to join.
    workers_.emplace_back([this, fd] {
      handle(fd);
      ::close(fd);
    });
  }
}

// Scripted replies go first, in order, and a route is used only when the script is empty. The
// handler is copied out and called after the lock is released, so it may itself call requests() or
// script() without a deadlock, and a slow one does not hold up other workers. With neither, the
// client gets status 599.
HostileServer::Reply HostileServer::replyTo(const Request& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (!script_.empty()) {
      Reply r = std::move(script_.front());
      script_.pop_front();
      return r;
    }
    if (const auto it = routes_.find(request.path); it != routes_.end()) handler = it->second;
  }
  if (handler) return handler(request);
  return Reply::json(R"({"error":"nothing scripted"})", 599);
}

void HostileServer::handle(int fd) {
  // Waits for the socket (or the server's end); false when the server is stopping.
  auto wait = [&](short events, int timeoutMs) {
    pollfd fds[2] = {{fd, events, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) < 0) return false;
    return !fds[1].revents && !stopping_;
  };
  std::string buffer;
  char chunk[16384];
  // Adds whatever has arrived to the buffer. False means that the client closed, the read failed
  // or the server is stopping, and the callers then give up on the connection.
  auto fill = [&] {
    if (!wait(POLLIN, -1)) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  };
  // One send may take only part of the data, so it loops until all is gone. MSG_NOSIGNAL turns a
  // write to a departed client into an error; without it SIGPIPE could end the whole test process.
  auto sendAll = [&](std::string_view data) {
    while (!data.empty()) {
      if (!wait(POLLOUT, -1)) return false;
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };

  size_t headEnd;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return;
  Request request;
  const std::string head = buffer.substr(0, headEnd);
  // Body bytes that arrived along with the head stay in the buffer and count towards the body
  // length below.
  buffer.erase(0, headEnd + 4);
  size_t lineEnd = head.find("\r\n");
  const std::string first = head.substr(0, lineEnd);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.find(' ', sp1 + 1);
  request.method = first.substr(0, sp1);
  // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 characters from
  // position 4, "/a?b", and the path becomes "/a".
  request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  request.path = request.target.substr(0, request.target.find('?'));
  size_t length = 0;
  // lineEnd is the end of the line before the one being read. The last header has no line break
  // after it, so lineEnd becomes npos, the rest of the head is taken and the loop ends. A repeated
  // name keeps its last value.
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line =
        head.substr(start, lineEnd == std::string::npos ? lineEnd : lineEnd - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    if (name == "content-length") length = std::stoul(value);
    request.headers[name] = value;
  }
  // Without a Content-Length header the length is 0, and the body stays empty.
  while (buffer.size() < length)
    if (!fill()) return;
  request.body = buffer.substr(0, length);

  const Reply reply = replyTo(request);
  // rawBody wins over body and is not packed again. The Content-Encoding header depends on the
  // gzip flag alone, so bytes that are already packed need that flag set as well to be announced
  // as gzip.
  const std::string bytes = reply.rawBody.value_or(reply.gzip ? gzipped(reply.body) : reply.body);
  std::string out =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  if (reply.gzip) out += "Content-Encoding: gzip\r\n";
  switch (reply.framing) {
    case Reply::Framing::length:
      // The full size is announced even when cutAfter stops the body earlier, which is how the
      // client can tell that the answer is incomplete.
      out += "Content-Length: " + std::to_string(bytes.size()) + "\r\n";
      break;
    case Reply::Framing::chunked:
      out += "Transfer-Encoding: chunked\r\n";
      break;
    // No length and no chunks: the body lasts until the connection closes.
    case Reply::Framing::closeEnds:
      break;
  }
  out += "Connection: close\r\n\r\n";
  if (!sendAll(out)) return;

  const size_t end = std::min(bytes.size(), reply.cutAfter.value_or(bytes.size()));
  // Without a drip the whole body goes as one piece. Ten bytes dripped 4 at a time go as 4, 4 and
  // 2, with a pause after the first two pieces but not after the last.
  const size_t step = reply.dripBytes > 0 ? reply.dripBytes : std::max<size_t>(end, 1);
  for (size_t at = 0; at < end; at += step) {
    const std::string_view piece = std::string_view(bytes).substr(at, std::min(step, end - at));
    std::string framed;
    if (reply.framing == Reply::Framing::chunked) {
      char size[32];
      // Chunk sizes are written in hex, so a piece of 26 bytes starts with "1a".
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      framed = std::string(size) + std::string(piece) + "\r\n";
    } else {
      framed = std::string(piece);
    }
    if (!sendAll(framed)) return;
    // The pause is cut short when the client leaves or the server stops.
    if (reply.dripPause.count() > 0 && at + step < end) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(reply.dripPause.count())) != 0) return;
    }
  }
  // This comes before the closing chunk, so a cut chunked body also lacks its end. It also comes
  // before holdOpen, so a reply with both set is closed.
  if (reply.cutAfter) return;  // closed mid-answer
  if (reply.holdOpen) {
    // Never ended: the client must stop reading on its own.
    while (wait(POLLIN, -1)) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
    }
    return;
  }
  // The chunk of size zero marks the end of the body. A failed send needs no handling, as the
  // connection is being closed anyway.
  if (reply.framing == Reply::Framing::chunked) (void)sendAll("0\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the socket goes.
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Gives up after two seconds without a sign from the client, so one that keeps its side open
    // cannot hold the worker forever by staying silent.
    if (::poll(fds, 2, 2000) <= 0 || fds[1].revents) return;
    if (::recv(fd, chunk, sizeof chunk, 0) <= 0) return;
  }
}

}  // namespace norl::test
