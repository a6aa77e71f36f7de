/*
 * Carries an SMTP dialogue over one socket, turning received chunks into lines and socket failures
 * into ProviderError. The constructor connects, so a finished object starts out with its socket
 * stored; readLine serves lines from buffer_ and goes to the socket only when no whole line is
 * waiting there. Reads and writes run on the caller's thread while stopNow may run on another, so
 * stopLock_ guards the stop flag and the storing, closing and interrupting of socket_.
 */
#include "providers/smtp/FoundationStreamConnection.h"

#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "core/util/StopScope.h"
#include "core/util/Text.h"
#include "providers/mime/TextRules.h"

namespace norl::smtp {

using imap::NetSocket;

FoundationStreamConnection::FoundationStreamConnection(std::string host, uint16_t port,
                                                       imap::TLSTrust trust, double timeout)
    : host_(std::move(host)), trust_(std::move(trust)), timeout_(timeout) {
  // Registered before connecting, so a stop can end the connect as well. If the stop was already
  // requested, the callback runs right here and sets stopped_ first.
  if (const std::stop_token stop = StopScope::current(); stop.stop_possible())
    onStop_.emplace(stop, [this] { stopNow(); });
  try {
    NetSocket socket = NetSocket::connect(host_, port, imap::deadlineIn(timeout_), &connectStop_);
    // A stop may land after connect returns but before socket_ is set, when stopNow finds no
    // socket to interrupt. Checking the flag under the same lock catches it.
    std::lock_guard lock(stopLock_);
    if (stopped_) throw ProviderError::offline("Connecting to " + host_ + " was stopped");
    socket_ = std::move(socket);
  } catch (const NetSocket::Failure& f) {
    {
      // The inner block releases the lock before streamFailed, whose closeSocket takes the same
      // non-recursive mutex.
      std::lock_guard lock(stopLock_);
      if (stopped_) throw ProviderError::offline("Connecting to " + host_ + " was stopped");
    }
    Log::mail.error("Cannot create streams to %{public}s:%ld", host_, static_cast<long>(port));
    if (f.kind() == NetSocket::Failure::Kind::timeout)
      throw ProviderError::offline("Cannot reach " + host_);
    streamFailed(f.what());
  }
}

void FoundationStreamConnection::streamFailed(const std::string& description) {
  closeSocket();
  Log::mail.error("SMTP stream to %{public}s failed: %{public}s", host_, description);
  throw ProviderError::offline("Mail server connection failed: " + description);
}

std::string FoundationStreamConnection::readLine() {
  // One deadline covers the whole line, so a server trickling single bytes cannot extend the wait.
  const imap::Deadline deadline = imap::deadlineIn(timeout_);
  char chunk[4096];
  for (;;) {
    const size_t lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      // Bytes after the line feed stay in buffer_ for the next call, as one chunk may hold several
      // lines.
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!mime::detail::isValidUtf8(line)) line = text::fromScalars(text::scalars(line));
      return line;
    }
    if (buffer_.size() > kMaxLine) {
      Log::mail.error("SMTP sent a malformed line: %{public}s", buffer_.substr(0, 200));
      throw ProviderError::failed("Unexpected answer from the mail server");
    }
    if (!socket_ || !socket_->isOpen()) streamFailed("connection closed");
    size_t n = 0;
    try {
      n = socket_->readSome(chunk, sizeof chunk, deadline);
    } catch (const NetSocket::Failure& f) {
      if (f.kind() == NetSocket::Failure::Kind::timeout)
        throw ProviderError::offline("The mail server did not answer in time");
      streamFailed(f.what());
    }
    // Zero bytes means the peer closed; an unfinished line in buffer_ is not returned.
    if (n == 0) throw ProviderError::offline("The mail server closed the connection");
    buffer_.append(chunk, n);
  }
}

void FoundationStreamConnection::write(std::string_view bytes) {
  if (!socket_ || !socket_->isOpen()) streamFailed("connection closed");
  try {
    socket_->writeAll(bytes, imap::deadlineIn(timeout_));
  } catch (const NetSocket::Failure& f) {
    if (f.kind() == NetSocket::Failure::Kind::timeout)
      throw ProviderError::offline("The mail server did not accept data in time");
    streamFailed(f.what());
  }
}

void FoundationStreamConnection::startTLS() {
  // Whatever arrived before the handshake was sent in the clear and may have been injected by
  // someone on the path: it must not be read as the server's answer after it.
  buffer_.clear();
  try {
    // Thrown into the handler below, so a closed socket ends like a failed handshake.
    if (!socket_ || !socket_->isOpen())
      throw NetSocket::Failure(NetSocket::Failure::Kind::failed, "closed");
    socket_->startTLS(host_, trust_, imap::deadlineIn(timeout_));
  } catch (const NetSocket::Failure& f) {
    closeSocket();
    Log::mail.error("Cannot switch the SMTP connection to %{public}s to TLS", host_);
    Log::mail.error("SMTP stream to %{public}s failed: %{public}s", host_, f.what());
    throw ProviderError::failed("Cannot secure the mail server connection");
  }
}

void FoundationStreamConnection::closeSocket() noexcept {
  // Under the lock: a stop on another thread must never shut down a descriptor number reused.
  std::lock_guard lock(stopLock_);
  if (socket_) socket_->close();
}

void FoundationStreamConnection::stopNow() noexcept {
  std::lock_guard lock(stopLock_);
  stopped_ = true;
  connectStop_.fire();
  if (socket_) socket_->interrupt();
}

void FoundationStreamConnection::close() {
  closeSocket();
}

}  // namespace norl::smtp
