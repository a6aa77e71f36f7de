/*
 * Sends a message by opening a connection and running one SMTP dialogue over it.
 */
#include "providers/smtp/ICloudSMTP.h"

#include "providers/smtp/FoundationStreamConnection.h"
#include "providers/smtp/SMTPClient.h"

namespace norl::smtp {

ICloudSMTP::ICloudSMTP(std::string h, uint16_t p, imap::TLSTrust t)
    : host(std::move(h)), port(p), trust(std::move(t)) {}

void ICloudSMTP::submit(const std::string& from, const std::vector<std::string>& recipients,
                        const mime::Bytes& message, const std::string& username,
                        const std::string& password) {
  // Connects in its constructor, so an unreachable server throws before any dialogue. It is
  // declared before the client, which keeps a reference to it.
  FoundationStreamConnection connection(host, port, trust, timeout);
  SMTPClient client(connection, "norl.local");
  client.send(from, recipients, message, username, password);
}

}  // namespace norl::smtp
