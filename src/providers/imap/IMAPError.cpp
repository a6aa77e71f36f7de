#include "providers/imap/IMAPError.h"

namespace norl::imap {

IMAPError IMAPError::no(std::string text) {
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

}  // namespace norl::imap
