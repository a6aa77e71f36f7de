#include "core/sync/MailProvider.h"

#include "core/sync/ProviderError.h"

namespace norl {

std::string MailProvider::downloadAttachment(std::string_view, std::string_view, NorlStore&) {
  throw ProviderError::failed("Attachment download is not available for this account yet");
}

SentMailLookup MailProvider::findSentMessage(std::string_view, NorlStore&) {
  return SentMailLookup::notKnown();
}

}  // namespace norl
