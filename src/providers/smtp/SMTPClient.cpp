/*
 * Runs one mail submission over an SMTPConnection, from the greeting to QUIT. send drives the
 * dialogue in a fixed order: EHLO, STARTTLS, EHLO again, AUTH, the envelope, then the dot-stuffed
 * message. Its steps go through expect, which writes a command if given one, reads the reply with
 * readReply and turns an unwanted code into a ProviderError. The kind of that error tells a
 * rejected sign-in, a temporary refusal and a final one apart.
 */
#include "providers/smtp/SMTPClient.h"

#include <algorithm>
#include <optional>

#include "core/models/Person.h"
#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "providers/mime/Base64.h"
#include "providers/mime/TextRules.h"

namespace norl::smtp {
namespace {

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += ' ';
    out += lines[i];
  }
  return out;
}

std::string upperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Characters (not bytes) of UTF-8 text, as the reply reader counts them.
std::u32string chars(const std::string& line) {
  return text::scalars(line);
}

}  // namespace

std::string SMTPReply::text() const {
  return joined(lines);
}

SMTPClient::SMTPClient(SMTPConnection& connection, std::string heloName)
    : connection_(connection), heloName_(std::move(heloName)) {}

// Collects lines until one has no "-" after its code, and takes the code from that last line.
// "250-SIZE" then "250 HELP" gives code 250 and the lines "SIZE" and "HELP". A line without three
// leading digits throws.
SMTPReply SMTPClient::readReply() {
  SMTPReply reply;
  for (;;) {
    const std::string line = connection_.readLine();
    const std::u32string c = chars(line);
    bool numeric = c.size() >= 3;
    int code = 0;
    for (size_t i = 0; numeric && i < 3; ++i) {
      if (c[i] < U'0' || c[i] > U'9')
        numeric = false;
      else
        code = code * 10 + static_cast<int>(c[i] - U'0');
    }
    if (!numeric) {
      Log::mail.error("SMTP sent a malformed line: %{public}s", line);
      throw ProviderError::failed("Unexpected answer from the mail server");
    }
    // A bare "250" has no separator; it counts as a final line with empty text.
    const char32_t separator = c.size() > 3 ? c[3] : U' ';
    reply.lines.push_back(c.size() > 4 ? text::fromScalars(c.substr(4)) : std::string());
    if (separator != U'-') {
      reply.code = code;
      return reply;
    }
  }
}

// Without a command it only reads, as needed for the greeting and for the verdict after the
// message data.
SMTPReply SMTPClient::expect(const std::set<int>& codes, const std::string* command) {
  if (command) connection_.write(*command + "\r\n");
  SMTPReply reply = readReply();
  if (codes.count(reply.code)) return reply;
  // The AUTH command carries the encoded password, so only its name may reach the log.
  const std::string step = !command                         ? "greeting"
                           : command->rfind("AUTH", 0) == 0 ? "AUTH PLAIN"
                                                            : *command;
  Log::mail.error("SMTP %{public}s got %ld: %{public}s", step, static_cast<long>(reply.code),
                  reply.text());
  if (reply.code == 534 || reply.code == 535)
    throw ProviderError::needsSignIn("iCloud did not accept the app-specific password");
  // 451 becomes offline, while 550, or a success code that was not asked for, becomes failed
  // below. send matches the opening words of this text to recognise a real verdict, so both must
  // change together.
  if (reply.code >= 400 && reply.code <= 499)
    throw ProviderError::offline("The mail server said " + std::to_string(reply.code) + ": " +
                                 reply.text());
  throw ProviderError::failed("The mail server refused the message (" + std::to_string(reply.code) +
                              "): " + reply.text());
}

void SMTPClient::send(const std::string& from, const std::vector<std::string>& recipients,
                      const mime::Bytes& message, const std::string& username,
                      const std::string& password) {
  // Checked before anything is written, because the addresses are later pasted into command lines
  // between angle brackets. An empty recipient list is refused too.
  bool valid = !recipients.empty() && EmailAddress::isValid(from);
  for (const auto& r : recipients) valid = valid && EmailAddress::isValid(r);
  if (!valid) {
    Log::mail.error("SMTP send refused: invalid sender or recipient address");
    connection_.close();
    throw ProviderError::failed("A sender or recipient address is not valid");
  }

  try {
    const std::string ehlo = "EHLO " + heloName_;
    expect({220});
    const SMTPReply offer = expect({250}, &ehlo);
    bool hasStartTLS = false;
    for (const auto& line : offer.lines) hasStartTLS |= upperAscii(line).rfind("STARTTLS", 0) == 0;
    if (!hasStartTLS) {
      Log::mail.error(
          "SMTP server does not offer STARTTLS; refusing to send the password in clear");
      throw ProviderError::failed("The mail server does not offer a secure connection");
    }
    const std::string starttls = "STARTTLS";
    expect({220}, &starttls);
    connection_.startTLS();
    // Asked again because the first offer came in the clear; what is read for SMTPUTF8 below comes
    // from this one.
    const SMTPReply secured = expect({250}, &ehlo);

    // An address beyond ASCII goes only to a server that takes it (SMTPUTF8); any other would
    // refuse it or mangle it, so it is refused here, before the password is sent.
    auto beyondAscii = [](const std::string& address) {
      return std::any_of(address.begin(), address.end(),
                         [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    };
    // Holds the first address beyond ASCII, for the error text and to decide whether MAIL FROM
    // carries the SMTPUTF8 parameter.
    std::optional<std::string> wide;
    if (beyondAscii(from)) wide = from;
    for (const auto& r : recipients)
      if (!wide && beyondAscii(r)) wide = r;
    bool takesUTF8 = false;
    for (const auto& line : secured.lines) {
      const std::string word = upperAscii(line.substr(0, line.find(' ')));
      takesUTF8 |= word == "SMTPUTF8";
    }
    if (wide && !takesUTF8) {
      Log::mail.error("SMTP server does not offer SMTPUTF8; refusing an address beyond ASCII");
      throw ProviderError::failed(
          "The mail server does not take addresses with characters beyond ASCII: " + *wide);
    }

    // PLAIN is an empty authorization identity, the user name and the password, separated by NUL
    // bytes. User "a" with password "b" gives 00 61 00 62, sent as "AGEAYg==".
    std::string plain;
    plain.push_back('\0');
    plain += username;
    plain.push_back('\0');
    plain += password;
    const std::string auth = "AUTH PLAIN " + mime::Base64::encode(plain);
    expect({235}, &auth);

    const std::string mailFrom = "MAIL FROM:<" + from + ">" + (wide ? " SMTPUTF8" : "");
    expect({250}, &mailFrom);
    // One refused recipient throws before DATA, so the message goes to all recipients or to none.
    for (const auto& r : recipients) {
      const std::string rcpt = "RCPT TO:<" + r + ">";
      expect({250, 251}, &rcpt);
    }
    const std::string data = "DATA";
    expect({354}, &data);
    connection_.write(dotStuffed(message));
    // A temporary refusal such as 451 is a verdict and passes through as offline; a time-out or
    // lost connection is also offline but becomes failed.
    try {
      expect({250});
    } catch (const ProviderError& e) {
      // The server has the whole message but its verdict never came: it may well have been
      // sent, and trying again unasked could send it twice.
      if (e.code() != ProviderError::Case::offline ||
          e.message().rfind("The mail server said ", 0) == 0)
        throw;
      Log::mail.error("SMTP connection lost after the message data: %{public}s", e.what());
      throw ProviderError::failed(kMayHaveBeenSent);
    }
    // The message is already accepted here, so a failing QUIT is only logged; throwing would
    // report a delivered message as unsent.
    try {
      const std::string quit = "QUIT";
      expect({221}, &quit);
    } catch (const std::exception& e) {
      Log::mail.info("SMTP QUIT ended with %{public}s", e.what());
    }
  } catch (...) {
    connection_.close();
    throw;
  }
  connection_.close();
}

mime::Bytes SMTPClient::dotStuffed(const mime::Bytes& message) {
  std::string text =
      mime::detail::isValidUtf8(message) ? message : text::fromScalars(text::scalars(message));
  // Going through bare line feeds first keeps existing CRLF pairs from gaining a second carriage
  // return: "a\r\nb\n" becomes "a\nb\n", then "a\r\nb\r\n".
  text = mime::detail::replaced(text, "\r\n", "\n");
  text = mime::detail::replaced(text, "\n", "\r\n");
  std::string out;
  out.reserve(text.size() + 64);
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t end = std::min(text.find("\r\n", pos), text.size());
    // The receiver strips one leading dot, so ".x" travels as "..x", and a lone "." in the text
    // cannot end the message early.
    if (pos < text.size() && text[pos] == '.') out += '.';
    out.append(text, pos, end - pos);
    if (end == text.size()) break;
    out += "\r\n";
    pos = end + 2;
  }
  // The closing dot must stand on its own line. Text already ending in CRLF gets no extra blank
  // line, and an empty message becomes "\r\n.\r\n".
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace norl::smtp
