#pragma once

#include <set>
#include <string>
#include <vector>

#include "providers/mime/Bytes.h"
#include "providers/smtp/SMTPConnection.h"

namespace norl::smtp {

struct SMTPReply {
  int code = 0;
  std::vector<std::string> lines;  // each line's text after the code and separator
  [[nodiscard]] std::string text() const;
  friend bool operator==(const SMTPReply&, const SMTPReply&) = default;
};

// The failure of a submission whose message the server took whole without ever giving its verdict:
// it may have been sent.
inline constexpr const char* kMayHaveBeenSent =
    "The connection was lost after the message was handed over. It may have been sent: "
    "check Sent before sending it again";

// One submission dialogue: STARTTLS before the password ever leaves, AUTH PLAIN, one envelope,
// the message, QUIT. Throws ProviderError.
class SMTPClient {
 public:
  SMTPClient(SMTPConnection& connection, std::string heloName);

  // Always closes the connection before it returns or throws.
  void send(const std::string& from, const std::vector<std::string>& recipients,
            const mime::Bytes& message, const std::string& username, const std::string& password);

  SMTPReply expect(const std::set<int>& codes, const std::string* command = nullptr);
  SMTPReply readReply();
  // The DATA payload: CRLF line endings, leading dots doubled, the final "." line.
  [[nodiscard]] static mime::Bytes dotStuffed(const mime::Bytes& message);

 private:
  SMTPConnection& connection_;
  std::string heloName_;
};

}  // namespace norl::smtp
