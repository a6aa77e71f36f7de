#pragma once

#include <string>
#include <string_view>

namespace norl::smtp {

// A line-oriented mail-server connection that can switch to TLS in place. Throws ProviderError.
class SMTPConnection {
 public:
  virtual ~SMTPConnection() = default;
  // The next line without its line ending.
  virtual std::string readLine() = 0;
  virtual void write(std::string_view bytes) = 0;
  // Completes a verified TLS handshake; lines received before it are dropped.
  virtual void startTLS() = 0;
  virtual void close() = 0;
};

}  // namespace norl::smtp
