/*
 * Answers HTTP requests on a loopback port from a single background thread, so client code can be
 * tested over real sockets. A connection carries one request, which is parsed, recorded and
 * offered to the gate, then to the scripted answers, then to the handler for its path; if none of
 * them answers, the reply is a 500. Tests set up answers and read the recorded requests from their
 * own thread, so that shared state is kept behind one mutex. A second class supplies a port that
 * refuses connections.
 */
#include "sources/support/FakeHttpService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace norl::test {
namespace {

// Returns a bound socket that is not yet listening, and the caller owns it. The service goes on to
// listen; RefusingPort stops here.
int boundLoopbackSocket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, so tests running at the same time do not collide.
  // getsockname then reports which one it chose.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

void sendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a client that has
    // hung up into an error return, where SIGPIPE would by default kill the test program.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Reads until the predicate holds on what arrived, the peer closes, or 5 s pass without a byte.
template <class Done>
bool readUntil(int fd, std::string& buffer, Done done) {
  char chunk[4096];
  while (!done(buffer)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string percentDecoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A % without two hex digits after it is kept as it stands. In "%3A" at i = 0 the test is 2 <
    // 3, so it decodes to a colon and i skips both digits. A plus sign is not turned into a space.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

FakeHttpService::Answer FakeHttpService::Answer::json(std::string body, int status) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  return a;
}

FakeHttpService::Answer FakeHttpService::Answer::withStatus(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

FakeHttpService::Answer& FakeHttpService::Answer::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::vector<std::pair<std::string, std::string>> FakeHttpService::Request::queryItems() const {
  std::vector<std::pair<std::string, std::string>> out;
  const auto question = target.find('?');
  if (question == std::string::npos) return out;
  std::string query = target.substr(question + 1);
  size_t start = 0;
  // Empty items are dropped, and a name without = gets an empty value: "a=1&&b" gives a with 1 and
  // b with nothing. Splitting comes before decoding, so an encoded & or = stays inside its value.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    const std::string item = query.substr(start, amp - start);
    if (!item.empty()) {
      const auto eq = item.find('=');
      out.emplace_back(percentDecoded(item.substr(0, eq)),
                       eq == std::string::npos ? "" : percentDecoded(item.substr(eq + 1)));
    }
    start = amp + 1;
  }
  return out;
}

std::optional<std::string> FakeHttpService::Request::query(const std::string& name) const {
  // For a repeated name the first value wins.
  for (auto& [key, value] : queryItems())
    if (key == name) return value;
  return std::nullopt;
}

std::optional<std::string> FakeHttpService::Request::header(const std::string& name) const {
  // Header names are stored in lower case by handle(), so lowering the name here makes the lookup
  // ignore case.
  const auto it = headers.find(lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// The thread starts last, once the listener and the wake pipe it waits on exist.
FakeHttpService::FakeHttpService() {
  listener_ = boundLoopbackSocket(port_);
  if (::listen(listener_, 64) != 0) throw std::runtime_error("listen failed");
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];
  thread_ = std::thread([this] { serve(); });
}

FakeHttpService::~FakeHttpService() {
  (void)!::write(wakeWrite_, "x", 1);
  // The byte written to the pipe ends serve(). Joining comes before the closes, so the thread is
  // no longer using the descriptors, and held_ can be read without the lock.
  thread_.join();
  for (const int fd : held_) ::close(fd);
  ::close(listener_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

std::string FakeHttpService::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeHttpService::script(Answer answer) {
  // Answers are used once each, in the order added. One without a path fits whichever request
  // comes next.
  std::lock_guard lock(mutex_);
  script_.push_back(Scripted{std::nullopt, std::move(answer)});
}

void FakeHttpService::script(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  script_.push_back(Scripted{path, std::move(answer)});
}

void FakeHttpService::route(const std::string& path,
                            std::function<Answer(const Request&)> handler) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(handler);
}

void FakeHttpService::gate(std::function<std::optional<Answer>(const Request&)> check) {
  std::lock_guard lock(mutex_);
  gate_ = std::move(check);
}

std::vector<FakeHttpService::Request> FakeHttpService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<FakeHttpService::Request> FakeHttpService::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<Request> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

std::vector<FakeHttpService::Request> FakeHttpService::unanswered() const {
  std::lock_guard lock(mutex_);
  return unanswered_;
}

size_t FakeHttpService::pending() const {
  std::lock_guard lock(mutex_);
  return script_.size();
}

void FakeHttpService::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake pipe is looked at before the listener, so shutdown wins over a waiting connection.
    // Connections are handled one after another on this thread, so a slow handler holds up the
    // next client.
    if (fds[1].revents) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) handle(client);
  }
}

void FakeHttpService::handle(int client) {
  std::string buffer;
  if (!readUntil(client, buffer,
                 [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; })) {
    ::close(client);
    return;
  }
  Request request;
  const size_t headerEnd = buffer.find("\r\n\r\n");
  const std::string head = buffer.substr(0, headerEnd);
  size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const size_t space1 = requestLine.find(' ');
  const size_t space2 = requestLine.find(' ', space1 + 1);
  request.method = requestLine.substr(0, space1);
  request.target = requestLine.substr(space1 + 1, space2 - space1 - 1);
  request.path = request.target.substr(0, request.target.find('?'));
  // lineEnd stands on the line break before the header being read, starting with the one that ends
  // the request line. If a header is repeated, the last value replaces the earlier ones.
  while (lineEnd != std::string::npos && lineEnd < head.size()) {
    const size_t next = head.find("\r\n", lineEnd + 2);
    const std::string line = head.substr(
        lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t valueStart = colon + 1;
      while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
      request.headers[lower(line.substr(0, colon))] = line.substr(valueStart);
    }
    lineEnd = next;
  }
  const auto length = request.headers.find("content-length");
  // Without a Content-Length header the body counts as empty. If the client stops sending early,
  // the wait below gives up and the body is whatever has arrived.
  const size_t bodyLength = length == request.headers.end() ? 0 : std::stoul(length->second);
  readUntil(client, buffer,
            [&](const std::string& b) { return b.size() >= headerEnd + 4 + bodyLength; });
  request.body = buffer.substr(headerEnd + 4, bodyLength);

  std::optional<Answer> answer;
  std::function<Answer(const Request&)> handler;
  std::function<std::optional<Answer>(const Request&)> gate;
  {
    // The gate is copied under the lock and called after its release, as is the route handler
    // further down. Either can therefore call methods that take the mutex without blocking on
    // itself.
    std::lock_guard lock(mutex_);
    gate = gate_;
  }
  if (gate) answer = gate(request);
  {
    std::lock_guard lock(mutex_);
    // Recorded before any answer is sent, so a client that has its reply can rely on the request
    // being in the list. Requests answered by the gate are recorded too.
    requests_.push_back(request);
    // Takes the earliest entry that fits, so an answer scripted for another path keeps its place
    // while a later one is used.
    const auto it = std::find_if(script_.begin(), script_.end(), [&](const Scripted& s) {
      return !s.path || *s.path == request.path;
    });
    if (answer) {
      // The gate answered; scripted answers wait for the next request.
    } else if (it != script_.end()) {
      answer = std::move(it->answer);
      script_.erase(it);
    } else if (const auto route = routes_.find(request.path); route != routes_.end()) {
      handler = route->second;
    } else {
      unanswered_.push_back(request);
    }
  }
  if (!answer && handler) answer = handler(request);
  if (!answer) answer = Answer::json(R"({"error":"no answer scripted for this request"})", 500);
  // The socket is left open without a reply, so the client waits until its own timeout or until
  // the destructor closes it.
  if (answer->hang) {
    std::lock_guard lock(mutex_);
    held_.push_back(client);
    return;
  }
  if (answer->close) {
    ::close(client);
    return;
  }
  std::string response = "HTTP/1.1 " + std::to_string(answer->status) + " Status\r\n";
  for (const auto& [name, value] : answer->headers) response += name + ": " + value + "\r\n";
  // The length and the closing connection tell the client where the body ends and that its next
  // request needs a new connection.
  response += "Content-Length: " + std::to_string(answer->body.size()) + "\r\n";
  response += "Connection: close\r\n\r\n";
  response += answer->body;
  sendAll(client, response);
  ::shutdown(client, SHUT_WR);
  ::close(client);
}

RefusingPort::RefusingPort() {
  // Bound but never listening: connection attempts are refused, and holding the socket keeps other
  // programs from taking the port during the test.
  socket_ = boundLoopbackSocket(port_);
}
RefusingPort::~RefusingPort() {
  ::close(socket_);
}
std::string RefusingPort::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace norl::test
