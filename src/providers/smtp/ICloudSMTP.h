#pragma once

#include <cstdint>
#include <string>

#include "providers/imap/NetSocket.h"
#include "providers/smtp/MailSubmitting.h"

namespace norl::smtp {

// Submission over a fresh connection per message, upgraded with STARTTLS.
class ICloudSMTP : public MailSubmitting {
 public:
  static constexpr const char* kDefaultHost = "smtp.mail.me.com";
  static constexpr uint16_t kDefaultPort = 587;

  explicit ICloudSMTP(std::string host = kDefaultHost, uint16_t port = kDefaultPort,
                      imap::TLSTrust trust = {});

  void submit(const std::string& from, const std::vector<std::string>& recipients,
              const mime::Bytes& message, const std::string& username,
              const std::string& password) override;

  std::string host;
  uint16_t port;
  imap::TLSTrust trust;
  // Seconds allowed for connecting, for each line read and for each write.
  double timeout = 60;
};

}  // namespace norl::smtp
