/*
 * Runs a real loopback HTTP server with threads, so a client's sockets, timeouts and reuse behave
 * as on a network. One thread accepts connections and gives each its own worker, which parses a
 * request, has it recorded and answered, writes the reply and goes on to the next request on the
 * same socket. The queue, handler, request log and lists of sockets and workers are shared under
 * one mutex, which is released before the handler runs or a thread is joined. An eventfd wakes the
 * accepting thread whenever the listening socket changes or the server stops.
 */
#include "providers/google/support/FakeGoogleServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace norl::testing {

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative char values,
  // which bytes above 127 can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string decode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape is decoded only when two hex digits follow, so "%41" becomes "A" while "%4" or
    // "%zz" passes through unchanged instead of making stoi throw.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits before decoding, so an escaped "&" or "=" stays inside its name or value. "a=1&&b" gives
// ("a", "1") and ("b", ""): empty items are skipped, and a name without "=" gets an empty value.
std::vector<std::pair<std::string, std::string>> splitItems(std::string_view q, bool plusIsSpace) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const auto item = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    out.emplace_back(decode(item.substr(0, eq), plusIsSpace),
                     eq == std::string_view::npos ? "" : decode(item.substr(eq + 1), plusIsSpace));
  }
  return out;
}

bool sendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return; without it SIGPIPE would end the whole test process.
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

std::vector<std::string> pathSegments(std::string_view rawPath) {
  std::vector<std::string> out;
  size_t start = rawPath.starts_with("/") ? 1 : 0;
  // Runs once more when start equals the size, so a trailing slash yields a last empty segment:
  // "/a/" gives "a" and "". Splitting comes before decoding, which keeps "%2F" within its segment.
  while (start <= rawPath.size()) {
    const size_t slash = rawPath.find('/', start);
    out.push_back(
        decode(rawPath.substr(
                   start, slash == std::string_view::npos ? std::string_view::npos : slash - start),
               false));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  // serve() stores header names in lower case, so lowering the name asked for is enough to make
  // the lookup ignore case.
  const std::string key = lower(std::string(name));
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return std::nullopt;
}

std::optional<std::string> FakeRequest::param(std::string_view name) const {
  for (const auto& [k, v] : queryItems)
    if (k == name) return v;
  return std::nullopt;
}

std::vector<std::string> FakeRequest::params(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : queryItems)
    if (k == name) out.push_back(v);
  return out;
}

std::map<std::string, std::string> FakeRequest::form() const {
  std::map<std::string, std::string> out;
  // Here "+" means a space, unlike in the query items that serve() parses. A repeated field keeps
  // its last value, whereas param() returns the first.
  for (auto& [k, v] : splitItems(body, true)) out[k] = v;
  return out;
}

namespace {

// A socket on 127.0.0.1:port (0: any) that shares its port, so that another socket can hold the
// port while the listening one is closed.
int portSocket(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // SO_REUSEPORT has to be set before bind, and on both sockets that share the port, or the second
  // bind fails.
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("fake Google server cannot bind");
  }
  return fd;
}

}  // namespace

FakeGoogleServer::FakeGoogleServer() {
  listenFd_ = portSocket(0);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // The socket was bound to port 0, so getsockname is what tells which port the kernel picked.
  // refuseConnections() later binds to that same number.
  if (wakeFd_ < 0 || listen(listenFd_, 64) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("fake Google server cannot listen");
  port_ = ntohs(addr.sin_port);
  // Started last, since the loop uses both descriptors at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeGoogleServer::~FakeGoogleServer() {
  // Set before the wake-up, so that the accepting thread finds it true when poll returns.
  stopping_ = true;
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  // Once this thread has ended no connection or worker can be added, so workers_ can be walked
  // below without the lock.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Shutting a socket down makes a worker blocked in recv return. The lock must be released
    // before the joins, because each worker takes it on its way out.
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  if (listenFd_ >= 0) close(listenFd_);
  if (holdFd_ >= 0) close(holdFd_);
  close(wakeFd_);
}

std::string FakeGoogleServer::base() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeGoogleServer::enqueue(FakeResponse response) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(response));
}

void FakeGoogleServer::enqueue(int status, std::string body,
                               std::vector<std::pair<std::string, std::string>> headers) {
  enqueue(FakeResponse{status, std::move(body), std::move(headers), false});
}

void FakeGoogleServer::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<FakeRequest> FakeGoogleServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
size_t FakeGoogleServer::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}
void FakeGoogleServer::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}
size_t FakeGoogleServer::pending() const {
  std::lock_guard lock(mutex_);
  return script_.size();
}

void FakeGoogleServer::refuseConnections(bool refuse) {
  std::lock_guard lock(mutex_);
  // holdFd_ is open exactly while connections are refused, so asking for the current state changes
  // nothing.
  if (refuse == (holdFd_ >= 0)) return;
  if (refuse) {
    // A socket that does not listen keeps the port the server's while nothing answers on it.
    holdFd_ = portSocket(port_);
    // Closed only after the holding socket is bound, so the port is never free for another process
    // to take. The other branch keeps the same order, listening again before it lets go of
    // holdFd_.
    close(listenFd_);
    listenFd_ = -1;
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
  } else {
    listenFd_ = portSocket(port_);
    if (listen(listenFd_, 64) != 0) throw std::runtime_error("fake Google server cannot listen");
    close(holdFd_);
    holdFd_ = -1;
  }
  // The accepting thread may be asleep in poll on the former listening socket; waking it makes it
  // read listenFd_ again.
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

void FakeGoogleServer::acceptLoop() {
  for (;;) {
    int listening;
    {
      std::lock_guard lock(mutex_);
      listening = listenFd_;
    }
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {listening, POLLIN, 0}};
    // While connections are refused there is no listening socket, so only the eventfd is watched.
    if (poll(fds, listening < 0 ? 1 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) {
      if (stopping_) return;
      // Reading resets the counter to zero; otherwise poll would return at once on every pass.
      // Several wake-ups may merge into one, which is harmless as the loop rereads the state each
      // time.
      uint64_t count;
      (void)!read(wakeFd_, &count, sizeof count);
      continue;
    }
    const int fd = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mutex_);
      for (auto& t : workers_)
        if (std::find(finished_.begin(), finished_.end(), t.get_id()) != finished_.end())
          ended.push_back(std::move(t));
      // The threads moved into ended leave non-joinable objects behind, and these are the ones
      // erased.
      std::erase_if(workers_, [](const std::thread& t) { return !t.joinable(); });
      finished_.clear();
      connections_.push_back(fd);
      // The thread is created under the lock, so even a very short connection cannot report itself
      // finished before it is listed in workers_.
      workers_.emplace_back([this, fd] { serve(fd); });
    }
    // Joined outside the lock, so that requests on other connections are not held up meanwhile.
    for (auto& t : ended) t.join();
  }
}

FakeResponse FakeGoogleServer::answer(const FakeRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before an answer is chosen, so dropped and unexpected requests show up in
    // requests() too.
    requests_.push_back(request);
    if (!script_.empty()) {
      FakeResponse r = std::move(script_.front());
      script_.pop_front();
      return r;
    }
    // The handler is copied and called without the lock, so it may call this server's own methods,
    // and a handler that waits does not block other connections.
    handler = handler_;
  }
  if (handler)
    if (auto r = handler(request)) return *r;
  return FakeResponse{
      599, "no scripted answer for " + request.method + " " + request.target, {}, false};
}

void FakeGoogleServer::serve(int fd) {
  // Lives as long as the connection: bytes received beyond one request remain here as the start of
  // the next.
  std::string buffer;
  char chunk[65536];
  auto fill = [&]() {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  };
  while (!stopping_) {
    size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) goto done;
    {
      FakeRequest request;
      const std::string head = buffer.substr(0, headEnd);
      buffer.erase(0, headEnd + 4);
      size_t lineEnd = head.find("\r\n");
      const std::string first = head.substr(0, lineEnd);
      const auto sp1 = first.find(' ');
      const auto sp2 = first.find(' ', sp1 + 1);
      request.method = first.substr(0, sp1);
      // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
      // from index 4, "/a?b=1".
      request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      const auto q = request.target.find('?');
      request.rawPath = request.target.substr(0, q);
      request.path = decode(request.rawPath, false);
      if (q != std::string::npos) request.query = request.target.substr(q + 1);
      request.queryItems = splitItems(request.query, false);
      size_t length = 0;
      while (lineEnd != std::string::npos) {
        const size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line =
            head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        if (name == "content-length") length = std::stoul(value);
        request.headers.emplace_back(std::move(name), std::move(value));
      }
      // The body is measured by Content-Length alone; without that header the length stays 0 and
      // the body is empty.
      while (buffer.size() < length)
        if (!fill()) goto done;
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);

      const FakeResponse response = answer(request);
      if (response.drop) goto done;
      std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                        reasonPhrase(response.status) + "\r\n";
      bool typed = false;
      for (const auto& [k, v] : response.headers) {
        out += k + ": " + v + "\r\n";
        if (lower(k) == "content-type") typed = true;
      }
      if (!typed) out += "Content-Type: application/json; charset=UTF-8\r\n";
      // On a connection that stays open, this length is how the client knows where the answer
      // ends.
      out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
      out += response.body;
      if (!sendAll(fd, out)) goto done;
    }
  }
done : {
  std::lock_guard lock(mutex_);
  // The descriptor leaves the list before it is closed. In the reverse order the kernel could
  // reuse its number, and a shutdown over connections_ would cut an unrelated socket.
  connections_.erase(std::remove(connections_.begin(), connections_.end(), fd), connections_.end());
  finished_.push_back(std::this_thread::get_id());
}
  close(fd);
}

}  // namespace norl::testing
