/*
 * Supplies the defaults for a provider without these operations; an unsupported lookup answers
 * notKnown, since notFound would claim that the sent mail had been searched.
 */
#include "core/sync/MailProvider.h"

#include "core/sync/ProviderError.h"

namespace norl {

std::string MailProvider::downloadAttachment(std::string_view, std::string_view, NorlStore&) {
  throw ProviderError::failed("Attachment download is not available for this account yet");
}

std::unique_ptr<MailProvider::HeldSession> MailProvider::holdSession(NorlStore&) {
  return nullptr;
}

SentMailLookup MailProvider::findSentMessage(std::string_view, NorlStore&) {
  return SentMailLookup::notKnown();
}

}  // namespace norl
