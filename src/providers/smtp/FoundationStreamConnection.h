#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "providers/imap/NetSocket.h"
#include "providers/smtp/SMTPConnection.h"

namespace norl::smtp {

// SMTPConnection over a TCP socket with a time-out on every line read and every write. The
// thread's StopScope, when it has one, ends the connection at once (its connect too).
class FoundationStreamConnection : public SMTPConnection {
 public:
  // Connects within the time-out.
  FoundationStreamConnection(std::string host, uint16_t port, imap::TLSTrust trust = {},
                             double timeout = 60);

  std::string readLine() override;
  void write(std::string_view bytes) override;
  void startTLS() override;
  void close() override;

  // SMTP lines are short; a server that sends an endless one is broken or hostile.
  static constexpr size_t kMaxLine = 65536;

 private:
  [[noreturn]] void streamFailed(const std::string& description);
  void stopNow() noexcept;
  void closeSocket() noexcept;

  std::string host_;
  imap::TLSTrust trust_;
  double timeout_;
  std::optional<imap::NetSocket> socket_;  // set and interrupted under stopLock_
  std::string buffer_;
  std::mutex stopLock_;
  bool stopped_ = false;  // guarded by stopLock_
  imap::NetSocket::Stop connectStop_;
  // Last, so it goes first: a stop never reaches a connection being taken apart.
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

}  // namespace norl::smtp
