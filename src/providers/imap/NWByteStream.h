#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "providers/imap/ByteStream.h"
#include "providers/imap/NetSocket.h"

namespace norl::imap {

// A TCP connection, with TLS or without, to one host and port, with a time-out on opening, on
// every read and on every write.
class NWByteStream : public ByteStream {
 public:
  NWByteStream(std::string host, uint16_t port, bool tls, TLSTrust trust = {});

  // Connects (and completes the TLS handshake) within the time-out; an interrupt() from another
  // thread, before or during it, ends it at once.
  void open(double timeout);
  void send(std::string_view bytes) override;
  mime::Bytes receive() override;
  void close() override;
  void limitTo(std::optional<Deadline> deadline) override { limit_ = deadline; }
  void interrupt() noexcept override;

  [[nodiscard]] const std::string& label() const noexcept { return label_; }

  double readTimeout = 60;
  // A server that stops taking bytes must not hold the account's lock for ever.
  double writeTimeout = 60;

 private:
  std::string host_;
  uint16_t port_;
  bool tls_;
  TLSTrust trust_;
  std::string label_;
  std::optional<NetSocket> socket_;  // set and interrupted under interruptMutex_
  // Ends the connect itself (the name's lookup, the connection attempts) when interrupted.
  NetSocket::Stop connectStop_;
  std::mutex interruptMutex_;
  bool interrupted_ = false;  // guarded by interruptMutex_
  std::unique_ptr<char[]> buffer_;
  std::optional<Deadline> limit_;
  [[nodiscard]] Deadline within(double seconds) const;
};

}  // namespace norl::imap
