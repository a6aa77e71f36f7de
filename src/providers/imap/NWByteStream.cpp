/*
 * Offers a NetSocket as a byte stream with time-outs and turns its failures into ProviderError.
 * open must succeed before send and receive; a failure in either closes the socket, so later calls
 * report a closed connection. interrupt may come from another thread, and interruptMutex_ guards
 * the moments when open places or removes the socket against it.
 */
#include "providers/imap/NWByteStream.h"

#include "core/sync/ProviderError.h"
#include "core/util/Log.h"

namespace norl::imap {
namespace {

constexpr size_t kReadChunk = 262144;

// The fraction is cut off: 2.9 is shown as "2".
std::string wholeSeconds(double s) {
  return std::to_string(static_cast<int64_t>(s));
}

}  // namespace

NWByteStream::NWByteStream(std::string host, uint16_t port, bool tls, TLSTrust trust)
    : host_(std::move(host)),
      port_(port),
      tls_(tls),
      trust_(std::move(trust)),
      label_(host_ + ":" + std::to_string(port)) {}

void NWByteStream::open(double timeout) {
  // One deadline covers lookup, connection and handshake together, so the phases cannot add up to
  // more than the time-out.
  const Deadline deadline = deadlineIn(timeout);
  try {
    NetSocket socket = NetSocket::connect(host_, port_, deadline, &connectStop_);
    {
      // Placed before the handshake, so an interrupt reaches a server that never answers it.
      std::lock_guard guard(interruptMutex_);
      // An interrupt may arrive after the connect finished but before socket_ is set, when it
      // finds no socket to shut down. The flag catches that case.
      if (interrupted_) throw ProviderError::offline("Connecting to " + label_ + " was stopped");
      socket_ = std::move(socket);
    }
    // Runs without the mutex; otherwise interrupt() would wait for the handshake it is meant to
    // end.
    if (tls_) socket_->startTLS(host_, trust_, deadline);
  } catch (const NetSocket::Failure& f) {
    {
      std::lock_guard guard(interruptMutex_);
      socket_.reset();
      // An interrupt surfaces as some socket failure, so the flag is looked at before the
      // failure's kind.
      if (interrupted_) throw ProviderError::offline("Connecting to " + label_ + " was stopped");
    }
    if (f.kind() == NetSocket::Failure::Kind::timeout)
      throw ProviderError::offline("Connecting to " + label_ + " timed out after " +
                                   wholeSeconds(timeout) + " s");
    Log::mail.error("Connection to %{public}s failed: %{public}s", label_, f.what());
    // Not offline: the network answered, but with a server that could not prove who it is (a
    // network that intercepts secure connections, or a wrong address). Offline would leave the
    // account looking synced while nothing arrives.
    if (f.kind() == NetSocket::Failure::Kind::untrusted)
      throw ProviderError::failed(NetSocket::untrustedServerText(label_, f.what()));
    throw ProviderError::offline("Cannot reach " + label_ + ": " + f.what());
  }
}

void NWByteStream::send(std::string_view bytes) {
  if (!socket_ || !socket_->isOpen())
    throw ProviderError::offline("Connection to " + label_ + " closed");
  try {
    socket_->writeAll(bytes, within(writeTimeout));
  } catch (const NetSocket::Failure& f) {
    // Part of the bytes may already be sent, so the connection cannot carry on from a known point.
    socket_->close();
    if (f.kind() == NetSocket::Failure::Kind::timeout)
      throw ProviderError::offline("Sending to " + label_ + " timed out after " +
                                   wholeSeconds(writeTimeout) + " s");
    Log::mail.error("Send to %{public}s failed: %{public}s", label_, f.what());
    throw ProviderError::offline(f.what());
  }
}

mime::Bytes NWByteStream::receive() {
  if (!socket_ || !socket_->isOpen())
    throw ProviderError::offline("Connection to " + label_ + " closed");
  // Made at the first read and reused by later ones; each result is a copy of the bytes read.
  if (!buffer_) buffer_ = std::make_unique<char[]>(kReadChunk);
  try {
    // At the end of the stream n is 0 and the result is empty, which is how a caller sees that the
    // server closed.
    const size_t n = socket_->readSome(buffer_.get(), kReadChunk, within(readTimeout));
    return mime::Bytes(buffer_.get(), n);
  } catch (const NetSocket::Failure& f) {
    socket_->close();
    if (f.kind() == NetSocket::Failure::Kind::timeout)
      throw ProviderError::offline("Reading from " + label_ + " timed out after " +
                                   wholeSeconds(readTimeout) + " s");
    Log::mail.error("Read from %{public}s failed: %{public}s", label_, f.what());
    throw ProviderError::offline(f.what());
  }
}

void NWByteStream::close() {
  if (socket_) socket_->close();
}

// Reaches each phase: the stop ends a lookup or connect, the socket's shutdown ends a handshake,
// read or write. The flag is never reset, so the stream cannot be opened afterwards.
void NWByteStream::interrupt() noexcept {
  std::lock_guard guard(interruptMutex_);
  interrupted_ = true;
  connectStop_.fire();
  if (socket_) socket_->interrupt();
}

Deadline NWByteStream::within(double seconds) const {
  const Deadline own = deadlineIn(seconds);
  // The earlier one wins: with a limit 10 s away and a time-out of 60 s, the call gets 10 s.
  return limit_ && *limit_ < own ? *limit_ : own;
}

}  // namespace norl::imap
