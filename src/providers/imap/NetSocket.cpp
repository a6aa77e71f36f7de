/*
 * Opens TCP connections and, on request, runs TLS over them, with a deadline on each operation
 * that waits. connect looks the name up on a separate thread and hands the addresses to
 * connectFirst, which races them and puts the winning descriptor into a State. startTLS may then
 * add an OpenSSL session, and from there on readSome and writeAll go through it. OpenSSL works on
 * memory buffers and never touches the socket: flushTLS and fillTLS carry its bytes through
 * rawWrite and rawRead, which do the waiting. Failures are thrown as NetSocket::Failure.
 */
#include "providers/imap/NetSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace norl::imap {
namespace {

using Kind = NetSocket::Failure::Kind;

[[noreturn]] void fail(Kind kind, const std::string& description) {
  throw NetSocket::Failure(kind, description);
}

std::string errnoText(int e) {
  return std::strerror(e);
}

// The queued OpenSSL errors as one line, oldest first; the queue is left empty.
std::string sslErrors() {
  std::string out;
  // ERR_get_error removes what it returns. Entries left behind could make SSL_get_error misjudge a
  // later call on this thread.
  while (unsigned long e = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    if (!out.empty()) out += "; ";
    out += buffer;
  }
  return out.empty() ? "TLS failure" : out;
}

int millisLeft(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A passed deadline must give 0: poll takes a negative time-out as a wait without end.
  if (left.count() <= 0) return 0;
  // The cap, about 12 days in milliseconds, keeps the count within an int.
  return static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

// Waits for the events before the deadline; false when the time ran out.
bool waitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ms = millisLeft(deadline);
    const int r = ::poll(&p, 1, ms);
    // Errors and hang-ups count as ready too; the caller's next send or recv then reports them.
    if (r > 0) return true;
    if (r == 0) return false;
    // After a signal the loop works out the remaining time anew, so signals do not lengthen the
    // wait.
    if (errno != EINTR) fail(Kind::failed, errnoText(errno));
  }
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

}  // namespace

Deadline deadlineIn(double seconds) {
  // Written as a negation so that NaN, like zero and negative values, gives a deadline that has
  // already come.
  if (!(seconds > 0)) return std::chrono::steady_clock::now();
  // Far beyond any real wait, yet well inside the clock's range.
  seconds = std::min(seconds, 1e7);
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(seconds));
}

// What a connection owns. Members are destroyed in reverse order, so ssl goes before ctx. `in` and
// `out` die with ssl and have to be set to null whenever it is reset.
struct NetSocket::State {
  int fd = -1;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
  std::unique_ptr<SSL, SslFree> ssl;
  BIO* in = nullptr;   // network bytes for OpenSSL (owned by ssl)
  BIO* out = nullptr;  // OpenSSL's bytes for the network (owned by ssl)

  ~State() { closeFd(); }

  void closeFd() noexcept {
    if (fd >= 0) ::close(fd);
    // Marks the descriptor as gone, so that a second close cannot hit an unrelated file that was
    // given the same number.
    fd = -1;
  }

  void rawWrite(const char* data, size_t size, Deadline deadline) {
    size_t done = 0;
    while (done < size) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
      // which would end the process by default. MSG_DONTWAIT makes a full send buffer return at
      // once, leaving the wait to waitFor and its deadline.
      const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitFor(fd, POLLOUT, deadline)) fail(Kind::timeout, "write timed out");
        continue;
      }
      fail(Kind::failed, errnoText(errno));
    }
  }

  // Reads what the socket has (after waiting for it); 0 at the end of the stream.
  size_t rawRead(char* buffer, size_t capacity, Deadline deadline) {
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, capacity, MSG_DONTWAIT);
      // Zero bytes is the peer's orderly end, not a failure; the callers decide what it means for
      // them.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!waitFor(fd, POLLIN, deadline)) fail(Kind::timeout, "read timed out");
        continue;
      }
      fail(Kind::failed, errnoText(errno));
    }
  }

  // Hands what OpenSSL wrote to the network.
  void flushTLS(Deadline deadline) {
    char buffer[16384];
    for (;;) {
      const int n = BIO_read(out, buffer, sizeof buffer);
      if (n <= 0) return;
      rawWrite(buffer, static_cast<size_t>(n), deadline);
    }
  }

  // Gives OpenSSL more network bytes; false at the end of the stream.
  bool fillTLS(Deadline deadline) {
    char buffer[16384];
    const size_t n = rawRead(buffer, sizeof buffer, deadline);
    // Nothing is given to OpenSSL at the end of the stream; callers must stop on false, or they
    // would ask for more input for ever.
    if (n == 0) return false;
    BIO_write(in, buffer, static_cast<int>(n));
    return true;
  }
};

NetSocket::NetSocket(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here rather than in the header because unique_ptr needs the complete State to destroy
// it.
NetSocket::NetSocket(NetSocket&&) noexcept = default;
NetSocket& NetSocket::operator=(NetSocket&&) noexcept = default;
NetSocket::~NetSocket() = default;

NetSocket::Stop::Stop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::runtime_error("cannot make a stop for a connection: " + errnoText(errno));
}

NetSocket::Stop::~Stop() {
  ::close(fd_);
}

// A stop fired before the connect begins still ends it, since the first poll finds the eventfd
// readable. Firing again changes nothing.
void NetSocket::Stop::fire() const noexcept {
  const uint64_t one = 1;
  // Stays readable: nothing ever reads it.
  [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
}

namespace {

// Returns getaddrinfo's code, 0 for success, which resolveWithin puts into words with
// gai_strerror.
int systemResolve(const std::string& host, uint16_t port, std::vector<NetSocket::Address>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Leaves out address families for which this machine has no address configured.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return rc;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    NetSocket::Address one;
    std::memcpy(&one.address, a->ai_addr, a->ai_addrlen);
    one.length = a->ai_addrlen;
    out.push_back(one);
  }
  return 0;
}

// Guards the resolver below, which resolveWith may replace while connections are being made.
std::mutex resolverLock;
NetSocket::Resolver& resolver() {
  static NetSocket::Resolver r = systemResolve;
  return r;
}

// A lookup under way on a thread of its own, which the connect may leave behind (the system's
// resolver cannot be stopped); the last of the two to let go frees it.
struct Lookup {
  int done = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int rc = 0;
  std::vector<NetSocket::Address> addresses;
  ~Lookup() { ::close(done); }
};

// The host's addresses, looked up within the deadline and until the stop fires.
std::vector<NetSocket::Address> resolveWithin(const std::string& host, uint16_t port,
                                              Deadline deadline, const NetSocket::Stop* stop) {
  auto lookup = std::make_shared<Lookup>();
  // Checked before the thread starts: without the eventfd nobody could be told that the lookup has
  // ended.
  if (lookup->done < 0) fail(Kind::failed, errnoText(errno));
  NetSocket::Resolver resolve;
  {
    std::lock_guard lock(resolverLock);
    // Copied under the lock, so the lookup runs unlocked and a later replacement does not affect
    // it.
    resolve = resolver();
  }
  // The thread holds its own copies of host, port and resolver and a share of the lookup, because
  // this function may return or throw while the thread is still running.
  std::thread([lookup, resolve = std::move(resolve), host, port] {
    lookup->rc = resolve(host, port, lookup->addresses);
    const uint64_t one = 1;
    // The eventfd's write orders the results before the waiter's read of them.
    [[maybe_unused]] const auto written = ::write(lookup->done, &one, sizeof one);
  }).detach();
  for (;;) {
    // poll ignores a negative descriptor, so a missing stop simply never reports.
    pollfd polls[2] = {{lookup->done, POLLIN, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
    const int r = ::poll(polls, 2, millisLeft(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      fail(Kind::failed, errnoText(errno));
    }
    // Looked at before the result, so a stop wins when both arrive together.
    if (polls[1].revents) fail(Kind::failed, "stopped");
    if (polls[0].revents) break;
    // millisLeft rounds down, so poll can wake slightly early; only the clock decides that the
    // time is up.
    if (std::chrono::steady_clock::now() >= deadline)
      fail(Kind::timeout, "looking up " + host + " timed out");
  }
  uint64_t count = 0;
  [[maybe_unused]] const auto read = ::read(lookup->done, &count, sizeof count);
  if (lookup->rc != 0) fail(Kind::failed, ::gai_strerror(lookup->rc));
  // The thread wrote its signal after filling the addresses and does not touch them again, so they
  // can be moved out.
  return std::move(lookup->addresses);
}

}  // namespace

void NetSocket::resolveWith(Resolver r) {
  std::lock_guard lock(resolverLock);
  // An empty function brings the system's resolver back.
  resolver() = r ? std::move(r) : Resolver(systemResolve);
}

NetSocket NetSocket::connect(const std::string& host, uint16_t port, Deadline deadline,
                             const Stop* stop) {
  // While addresses are left, a further attempt joins the race every 250 ms. The lookup and the
  // attempts share one deadline.
  return connectFirst(resolveWithin(host, port, deadline, stop), deadline,
                      std::chrono::milliseconds(250), stop);
}

NetSocket NetSocket::connectFirst(std::vector<Address> addresses, Deadline deadline,
                                  std::chrono::milliseconds nextAfter, const Stop* stop) {
  // The resolver's order, but the families in turn, so that one family's failing route costs
  // one wait of nextAfter, not one per address.
  std::vector<Address> order;
  {
    std::vector<Address> first, other;
    // The family of the resolver's first address leads; the others take every second place as long
    // as they last.
    const auto family = addresses.empty() ? AF_UNSPEC : addresses.front().address.ss_family;
    for (const Address& a : addresses) (a.address.ss_family == family ? first : other).push_back(a);
    // With IPv6 addresses a, b, c and one IPv4 address x, the order becomes a, x, b, c.
    for (size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
      if (i < first.size()) order.push_back(first[i]);
      if (i < other.size()) order.push_back(other[i]);
    }
  }

  // The descriptors in here belong to this function: each is closed on failure or by won, except
  // the winner, which passes to the State.
  std::vector<int> pending;  // connections under way
  auto closeAll = [&] {
    for (const int fd : pending) ::close(fd);
    pending.clear();
  };
  auto won = [&](int fd) {
    // The winner is not in the list when it connected at once, so it is recognised by value, not
    // by place.
    for (const int other : pending)
      if (other != fd) ::close(other);
    pending.clear();
    // Small writes go out at once instead of being held back until earlier data is acknowledged.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto state = std::make_unique<State>();
    state->fd = fd;
    return NetSocket(std::move(state));
  };
  std::string lastError = "no address";
  size_t next = 0;
  // Starts the next address's connection: its socket when it connected at once, -1 when it is
  // under way or failed.
  auto startNext = [&]() -> int {
    // An address that fails at once is passed over within the same call; only the latest reason is
    // kept for the final message.
    while (next < order.size()) {
      const Address& a = order[next++];
      const int fd = ::socket(a.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        lastError = errnoText(errno);
        continue;
      }
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) == 0) return fd;
      // The usual outcome on a non-blocking socket: poll will tell when the attempt has ended.
      if (errno == EINPROGRESS) {
        pending.push_back(fd);
        return -1;
      }
      lastError = errnoText(errno);
      ::close(fd);
    }
    return -1;
  };
  try {
    for (;;) {
      // With nothing under way the next address starts without the stagger, so a refused
      // connection costs no extra wait.
      if (pending.empty()) {
        if (const int fd = startNext(); fd >= 0) return won(fd);
        // Still nothing under way means that the addresses are used up; with an empty list the
        // message is "no address".
        if (pending.empty()) fail(Kind::failed, lastError);
      }
      // Waits for an attempt to end; while addresses are left, no longer than nextAfter.
      const auto stagger = std::chrono::steady_clock::now() + nextAfter;
      // With 10 s left and nextAfter at 250 ms, the wait is 250 ms while addresses remain and the
      // full 10 s after the last one has started.
      const Deadline until = next < order.size() ? std::min(deadline, stagger) : deadline;
      std::vector<pollfd> polls;
      for (const int fd : pending) polls.push_back({fd, POLLOUT, 0});
      // The stop last, so the attempts' entries keep their places.
      polls.push_back({stop ? stop->fd() : -1, POLLIN, 0});
      const int r = ::poll(polls.data(), polls.size(), millisLeft(until));
      if (r < 0) {
        if (errno == EINTR) continue;
        fail(Kind::failed, errnoText(errno));
      }
      if (polls.back().revents) fail(Kind::failed, "stopped");
      // Takes the stop's entry off, so the loop below sees only attempts that it may close.
      polls.pop_back();
      if (r == 0) {
        // No event means either the deadline or only the stagger has passed. In the second case
        // another attempt starts and the earlier ones stay in the race.
        if (std::chrono::steady_clock::now() >= deadline) fail(Kind::timeout, "connect timed out");
        if (const int fd = startNext(); fd >= 0) return won(fd);
        continue;
      }
      // Walks the copy made for poll, so entries can be erased from `pending` on the way.
      for (const pollfd& p : polls) {
        if (p.revents == 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        // Writable means only that the attempt has ended; SO_ERROR tells how, with 0 for
        // connected.
        if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err == 0) return won(p.fd);
        lastError = errnoText(err);
        ::close(p.fd);
        // Taken out of the list so that closeAll does not close the same number again.
        std::erase(pending, p.fd);
      }
    }
  } catch (...) {
    // Reached on a time-out, a stop or a last refusal; the attempts still open would otherwise
    // leak.
    closeAll();
    throw;
  }
}

void NetSocket::startTLS(const std::string& host, const TLSTrust& trust, Deadline deadline) {
  State& s = *state_;
  try {
    // Errors left on this thread by earlier OpenSSL calls would otherwise be taken for this
    // handshake's.
    ERR_clear_error();
    s.ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!s.ctx) fail(Kind::failed, sslErrors());
    SSL_CTX_set_min_proto_version(s.ctx.get(), TLS1_2_VERSION);
    // With this set, a client handshake fails when the server's certificate does not verify.
    SSL_CTX_set_verify(s.ctx.get(), SSL_VERIFY_PEER, nullptr);
    // A given caFile is used in place of the system's certificates, not in addition to them.
    const int loaded = trust.caFile.empty() ? SSL_CTX_set_default_verify_paths(s.ctx.get())
                                            : SSL_CTX_load_verify_locations(
                                                  s.ctx.get(), trust.caFile.c_str(), nullptr);
    if (loaded != 1) fail(Kind::failed, "cannot load trusted certificates: " + sslErrors());
    s.ssl.reset(SSL_new(s.ctx.get()));
    if (!s.ssl) fail(Kind::failed, sslErrors());
    s.in = BIO_new(BIO_s_mem());
    s.out = BIO_new(BIO_s_mem());
    // An empty input means "wait for more", not the end of the stream.
    BIO_set_mem_eof_return(s.in, -1);
    // From here ssl owns both BIOs and frees them with itself.
    SSL_set_bio(s.ssl.get(), s.in, s.out);
    SSL_set_connect_state(s.ssl.get());

    in6_addr ip6{};
    in_addr ip4{};
    // An address and a name are checked differently: an address against the certificate's IP
    // entries, a name against its host names. The server name extension is sent for names only, as
    // it does not allow addresses.
    const bool isIP = ::inet_pton(AF_INET, host.c_str(), &ip4) == 1 ||
                      ::inet_pton(AF_INET6, host.c_str(), &ip6) == 1;
    X509_VERIFY_PARAM* param = SSL_get0_param(s.ssl.get());
    if (isIP) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) fail(Kind::failed, sslErrors());
    } else {
      // Tells a server with several names which certificate to present.
      SSL_set_tlsext_host_name(s.ssl.get(), host.c_str());
      // A wildcard has to stand for a whole label: "*" may match, "ma*" does not.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set1_host(s.ssl.get(), host.c_str()) != 1) fail(Kind::failed, sslErrors());
    }

    for (;;) {
      const int r = SSL_connect(s.ssl.get());
      // Done whatever the result: the greeting must leave before waiting for the answer, the last
      // message must leave on success, and an alert should still reach the server on failure.
      s.flushTLS(deadline);
      if (r == 1) break;
      const int err = SSL_get_error(s.ssl.get(), r);
      if (err == SSL_ERROR_WANT_READ) {
        if (!s.fillTLS(deadline)) fail(Kind::failed, "the server closed the connection during TLS");
        continue;
      }
      if (err == SSL_ERROR_WANT_WRITE) continue;
      // Tells a certificate problem from other failures. NWByteStream::open relies on the kind: it
      // reports untrusted as failed and the rest as offline.
      const long verify = SSL_get_verify_result(s.ssl.get());
      if (verify != X509_V_OK)
        fail(Kind::untrusted,
             std::string("certificate not trusted: ") + X509_verify_cert_error_string(verify));
      fail(Kind::failed, "TLS handshake failed: " + sslErrors());
    }
    // The handshake verifies as it goes; this guards against a callback ever relaxing that.
    if (SSL_get_verify_result(s.ssl.get()) != X509_V_OK || !SSL_get0_peer_certificate(s.ssl.get()))
      fail(Kind::untrusted, "certificate not trusted");
  } catch (...) {
    s.ssl.reset();
    s.ctx.reset();
    s.in = s.out = nullptr;
    // After a failed handshake the socket is closed too, so that nothing can go out on it
    // unencrypted: readSome and writeAll would take a missing ssl for a plain connection.
    s.closeFd();
    throw;
  }
}

size_t NetSocket::readSome(char* buffer, size_t capacity, Deadline deadline) {
  State& s = *state_;
  if (s.fd < 0) fail(Kind::failed, "connection closed");
  if (!s.ssl) return s.rawRead(buffer, capacity, deadline);
  // SSL_read takes an int; a larger buffer is just not filled in one call.
  const int cap = static_cast<int>(std::min<size_t>(capacity, 1 << 30));
  for (;;) {
    ERR_clear_error();
    // Asked before waiting on the socket, because OpenSSL may still hold decrypted bytes from an
    // earlier read, for which no network event would come.
    const int r = SSL_read(s.ssl.get(), buffer, cap);
    if (r > 0) return static_cast<size_t>(r);
    const int err = SSL_get_error(s.ssl.get(), r);
    // Reading can produce protocol messages of its own, such as the answer to a key update, and
    // they have to be sent as well.
    s.flushTLS(deadline);
    if (err == SSL_ERROR_WANT_READ) {
      if (!s.fillTLS(deadline)) return 0;
      continue;
    }
    if (err == SSL_ERROR_WANT_WRITE) continue;
    // The server's TLS close notice counts as the end of the stream, like a 0 from rawRead.
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    fail(Kind::failed, sslErrors());
  }
}

void NetSocket::writeAll(std::string_view bytes, Deadline deadline) {
  State& s = *state_;
  if (s.fd < 0) fail(Kind::failed, "connection closed");
  if (!s.ssl) return s.rawWrite(bytes.data(), bytes.size(), deadline);
  size_t done = 0;
  while (done < bytes.size()) {
    ERR_clear_error();
    // SSL_write takes an int and encrypts into memory. Pieces of 1 MiB, each flushed before the
    // next, keep that buffer small: 2.5 MiB goes out as 1, 1 and 0.5.
    const int chunk = static_cast<int>(std::min<size_t>(bytes.size() - done, 1 << 20));
    const int r = SSL_write(s.ssl.get(), bytes.data() + done, chunk);
    if (r > 0) {
      done += static_cast<size_t>(r);
      s.flushTLS(deadline);
      continue;
    }
    const int err = SSL_get_error(s.ssl.get(), r);
    s.flushTLS(deadline);
    // Protocol messages may need an answer from the server first. `done` is unchanged, so the
    // retry passes the same bytes, as OpenSSL requires.
    if (err == SSL_ERROR_WANT_READ) {
      if (!s.fillTLS(deadline)) fail(Kind::failed, "connection closed");
      continue;
    }
    if (err == SSL_ERROR_WANT_WRITE) continue;
    fail(Kind::failed, sslErrors());
  }
}

void NetSocket::close() noexcept {
  // A moved-from socket has no state. Closing twice does nothing more.
  if (!state_) return;
  state_->ssl.reset();
  state_->ctx.reset();
  state_->in = state_->out = nullptr;
  state_->closeFd();
}

void NetSocket::interrupt() noexcept {
  // Shuts down rather than closes: a thread waiting in poll wakes up, and the descriptor's number
  // stays taken, so that thread cannot end up on someone else's file.
  if (state_ && state_->fd >= 0) ::shutdown(state_->fd, SHUT_RDWR);
}

// Speaks only for this side; that the server has gone shows at the next read or write.
bool NetSocket::isOpen() const noexcept {
  return state_ && state_->fd >= 0;
}
bool NetSocket::isTLS() const noexcept {
  return state_ && state_->ssl != nullptr;
}

std::string NetSocket::untrustedServerText(const std::string& where, const std::string& reason) {
  std::string why = reason;
  static constexpr std::string_view kSaid = "certificate not trusted";
  // startTLS's reasons begin with these words, which the sentence below says again. "certificate
  // not trusted: self-signed certificate" leaves "self-signed certificate" for the parentheses;
  // with nothing left they are omitted.
  if (why.starts_with(kSaid)) why.erase(0, kSaid.size());
  while (!why.empty() && (why.front() == ':' || why.front() == ' ')) why.erase(0, 1);
  return "The certificate of " + where + " is not trusted" + (why.empty() ? "" : " (" + why + ")") +
         ", so Norl sent it nothing. A network that inspects secure connections, or a wrong "
         "server address, does this.";
}

}  // namespace norl::imap
