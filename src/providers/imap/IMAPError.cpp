/*
 * Builds the errors of the IMAP layer, each with a prefixed description beside the bare text, and
 * looks for response codes in that text.
 */
#include "providers/imap/IMAPError.h"

#include "providers/imap/IMAPParser.h"

namespace norl::imap {

IMAPError IMAPError::no(std::string text) {
  // A braced list is evaluated left to right, so the description is built before text is moved
  // away.
  return {Case::no, "IMAP NO: " + text, std::move(text)};
}
IMAPError IMAPError::bad(std::string text) {
  return {Case::bad, "IMAP BAD: " + text, std::move(text)};
}
IMAPError IMAPError::authenticationFailed(std::string text) {
  return {Case::authenticationFailed, "IMAP login failed: " + text, std::move(text)};
}
IMAPError IMAPError::protocolError(std::string reason) {
  return {Case::protocolError, "IMAP protocol error: " + reason, std::move(reason)};
}
IMAPError IMAPError::closed() {
  return {Case::closed, "IMAP connection closed", {}};
}

bool IMAPError::hasCode(std::string_view name) const {
  // The other cases hold no answer of the server, so their text is not searched.
  if (code() != Case::no && code() != Case::bad && code() != Case::authenticationFailed)
    return false;
  const auto parsed = IMAPParser::responseCode(message_);
  return parsed && parsed->name == name;
}

}  // namespace norl::imap
