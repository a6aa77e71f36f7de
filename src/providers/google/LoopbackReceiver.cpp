/*
 * Receives the browser's redirect on a loopback port and hands its query parameters to the thread
 * waiting for them. start() binds the port and launches one thread on run(), which collects
 * request heads, lets parseCallback() judge them and answers with a page. The outcome goes through
 * finish(), called by the listening thread, a stop request or the time-out; the first call settles
 * it under mutex_ and wakes waitForCallback(). cancel() ends the thread through wakeFd_ and joins
 * it before the descriptors it polls are closed.
 */
#include "providers/google/LoopbackReceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "providers/google/GoogleOAuth.h"

namespace norl::google {

namespace {

// Runs on the listening thread, which serves no other connection meanwhile, so each wait for the
// browser to read is held to two seconds.
void respond(int fd, std::string_view status, std::string_view html) {
  std::string answer = "HTTP/1.1 " + std::string(status) +
                       "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                       std::to_string(html.size()) + "\r\nConnection: close\r\n\r\n";
  answer += html;
  size_t sent = 0;
  while (sent < answer.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 2000) <= 0) return;  // a browser that stops reading is left behind
    // MSG_NOSIGNAL makes a closed peer an error return; a plain send would raise SIGPIPE, which by
    // default ends the process.
    const ssize_t n = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Query text (after "?") into a map; the last of repeated names wins, "+" stays itself. Nothing
// when an escape is broken.
std::optional<LoopbackReceiver::Parameters> queryItems(std::string_view query) {
  // Items are split at "&" and "=" before decoding, so an escaped %26 or %3D stays inside its
  // value. "code=4%2F0&&state" gives code "4/0" and an empty state; the empty item between is
  // skipped.
  LoopbackReceiver::Parameters out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    std::string name(item.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : std::string(item.substr(eq + 1));
    auto n = text::percentDecode(name);
    auto v = text::percentDecode(value);
    if (!n || !v) return std::nullopt;
    out[*n] = *v;
  }
  return out;
}

}  // namespace

LoopbackReceiver::LoopbackReceiver(double idleTimeout) : idleTimeout_(idleTimeout) {
  // Non-blocking so that the accept loop in run() ends when no connection is left instead of
  // hanging there; close-on-exec so that a program this process starts does not inherit the port.
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listenFd_ < 0 || wakeFd_ < 0) {
    Log::mail.error("Cannot create the sign-in listener: %{public}s", std::strerror(errno));
    // The destructor does not run when a constructor throws, so whichever descriptor did open is
    // closed here.
    if (listenFd_ >= 0) close(listenFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
    throw ProviderError::failed("Cannot listen for the sign-in answer");
  }
}

LoopbackReceiver::~LoopbackReceiver() {
  // The thread polls wakeFd_, so it must be joined before that descriptor is closed.
  cancel();
  close(wakeFd_);
}

uint16_t LoopbackReceiver::start() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname then writes the chosen port back into addr, in
  // network byte order.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Log::mail.error("Sign-in listener failed: %{public}s", std::strerror(errno));
    throw ProviderError::failed("Cannot listen for the sign-in answer");
  }
  thread_ = std::thread([this] { run(); });
  return ntohs(addr.sin_port);
}

void LoopbackReceiver::cancel() {
  // The eventfd stays readable once written, so the wake-up is not lost if the thread is busy
  // rather than in poll. The join comes before the close because run() still uses listenFd_. A
  // second call finds nothing to join and -1, and does nothing.
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  if (listenFd_ >= 0) {
    close(listenFd_);
    listenFd_ = -1;
  }
}

void LoopbackReceiver::finish(std::exception_ptr error, std::optional<Parameters> parameters) {
  {
    std::lock_guard lock(mutex_);
    // A later outcome is dropped: a time-out or stop cannot replace parameters already received,
    // nor a late redirect replace an error.
    if (finished_) return;
    finished_ = true;
    error_ = std::move(error);
    parameters_ = std::move(parameters);
  }
  done_.notify_all();
}

// One thread serves every connection with poll, so a browser's idle pre-connection cannot hold
// up the real redirect.
void LoopbackReceiver::run() {
  using Clock = std::chrono::steady_clock;
  struct Connection {
    int fd;
    std::string buffer;
    Clock::time_point deadline;
  };
  const auto idle = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(idleTimeout_));
  std::vector<Connection> connections;  // oldest first
  for (;;) {
    // A connection that has not sent its request by its deadline is dropped, so idle ones
    // (a browser's spare connections, or any local program's) cannot fill every place.
    const auto now = Clock::now();
    std::erase_if(connections, [&](const Connection& c) {
      if (c.deadline > now) return false;
      close(c.fd);
      return true;
    });
    // With no connection open there is no deadline to keep, so poll waits until a wake-up or a
    // newcomer.
    int wait = -1;
    if (!connections.empty()) {
      // Rounded up, since poll counts whole milliseconds: with 0.4 ms left, rounding down would
      // give 0 and spin until the deadline passed. Waits over a minute are cut to 60000 and worked
      // out anew on the next turn.
      const auto next = std::chrono::ceil<std::chrono::milliseconds>(connections.front().deadline - now);
      wait = static_cast<int>(std::clamp<int64_t>(next.count(), 0, 60000));
    }
    // The order matters below: the wake-up is entry 0, the listener entry 1, and connection i is
    // entry i + 2.
    std::vector<pollfd> fds;
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (const auto& c : connections) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), wait) < 0) {
      if (errno == EINTR) continue;
      Log::mail.error("Sign-in listener failed: %{public}s", std::strerror(errno));
      finish(std::make_exception_ptr(ProviderError::failed("The sign-in listener stopped")),
             std::nullopt);
      break;
    }
    if (fds[0].revents) break;
    // Connections first: accepting may grow the list that fds mirrors.
    for (size_t i = connections.size(); i-- > 0;) {
      const short ev = fds[i + 2].revents;
      if (!ev) continue;
      Connection& c = connections[i];
      char chunk[4096];
      const ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n > 0) c.buffer.append(chunk, static_cast<size_t>(n));
      const bool ended = n <= 0;
      const bool complete = c.buffer.find("\r\n\r\n") != std::string::npos ||
                            c.buffer.find("\n\n") != std::string::npos;
      // Reading goes on until a blank line, the peer's end or more than kMaxHead bytes; in the
      // last two cases whatever arrived is still judged. A connection that closed without sending
      // anything gets no answer.
      if (!ended && !complete && c.buffer.size() <= kMaxHead) continue;
      if (!c.buffer.empty()) {
        if (auto params = parseCallback(c.buffer)) {
          respond(c.fd, "200 OK", successPage);
          finish(nullptr, std::move(params));
        } else {
          respond(c.fd, "404 Not Found", notFoundPage);
        }
      }
      close(c.fd);
      // Walking from the back keeps the lower indices, and so their entries in fds, valid after an
      // erase.
      connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (fds[1].revents & POLLIN) {
      // Every waiting connection is taken at once, so a burst never leaves the browser's behind
      // a full backlog.
      for (int fd; (fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        if (connections.size() >= kMaxConnections) {
          // Full: the oldest that has sent nothing goes (else the oldest), never the newcomer,
          // which may be the browser bringing the answer.
          auto gone = std::find_if(connections.begin(), connections.end(),
                                   [](const Connection& c) { return c.buffer.empty(); });
          if (gone == connections.end()) gone = connections.begin();
          close(gone->fd);
          connections.erase(gone);
        }
        // Each connection gets the same idle span and joins at the back, so the list stays sorted
        // by deadline and front() is the next to expire.
        connections.push_back({fd, {}, Clock::now() + idle});
      }
    } else if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      Log::mail.error("Sign-in listener failed: %{public}s", "the socket closed");
      finish(std::make_exception_ptr(ProviderError::failed("The sign-in listener stopped")),
             std::nullopt);
      break;
    }
  }
  for (const auto& c : connections) close(c.fd);
}

LoopbackReceiver::Parameters LoopbackReceiver::waitForCallback(double timeout,
                                                               std::stop_token stop) {
  // Declared before the lock for two reasons: a stop already requested runs finish() right here,
  // which takes mutex_, and on return the lock is released before the callback's destructor waits
  // for a finish() still running on another thread. The other order could deadlock.
  std::stop_callback onStop(
      stop, [this] { finish(std::make_exception_ptr(SignInCancelled()), std::nullopt); });
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout));
  if (!done_.wait_until(lock, deadline, [this] { return finished_; })) {
    // finish() locks mutex_ itself. If the redirect arrives while the lock is free, its outcome
    // stands and this time-out is ignored, so the result is read only after locking again.
    lock.unlock();
    Log::mail.error("Google sign-in timed out");
    finish(std::make_exception_ptr(ProviderError::failed(GoogleOAuth::timeoutMessage(timeout))),
           std::nullopt);
    lock.lock();
  }
  if (error_) std::rethrow_exception(error_);
  // Set whenever finished_ is true without an error, as finish() receives one or the other.
  return *parameters_;
}

// "GET /?code=abc HTTP/1.1" splits into three pieces, of which the first two are used: the path is
// "/" and the query "code=abc". Repeated spaces yield no empty pieces.
std::optional<LoopbackReceiver::Parameters> LoopbackReceiver::parseCallback(std::string_view head) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  line = line.substr(0, line.find('\n'));
  std::vector<std::string_view> pieces;
  while (!line.empty()) {
    const auto space = line.find(' ');
    if (space != 0) pieces.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line = line.substr(space + 1);
  }
  if (pieces.size() < 2 || pieces[0] != "GET") return std::nullopt;
  std::string_view target = pieces[1];
  target = target.substr(0, target.find('#'));
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  // A browser's request for something like /favicon.ico stops here and gets the 404, leaving the
  // wait open.
  if (!(path.empty() || path == "/")) return std::nullopt;
  auto params = queryItems(q == std::string_view::npos ? "" : target.substr(q + 1));
  if (!params || (!params->contains("code") && !params->contains("error"))) return std::nullopt;
  return params;
}

}  // namespace norl::google
