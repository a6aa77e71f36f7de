#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "providers/imap/NetSocket.h"
#include "providers/smtp/SMTPConnection.h"

namespace norl::smtp {

// SMTPConnection over a TCP socket with a time-out on every line read and every write.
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

  std::string host_;
  imap::TLSTrust trust_;
  double timeout_;
  std::optional<imap::NetSocket> socket_;
  std::string buffer_;
};

}  // namespace norl::smtp
