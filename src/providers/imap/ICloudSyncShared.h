#pragma once

// What the files of the mail sync share, private to them.

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync/ProviderError.h"
#include "providers/imap/IMAPClient.h"
#include "providers/imap/IMAPError.h"

namespace norl::imap {

// Messages whose headers one command asks for.
inline constexpr size_t kHeaderBatch = 100;
// Mapped messages, and then conversations, whose rows the inbox refresh reads in one read
// transaction of the store: the pages read for them are held until the run is done, up to 2 MB
// at 2,000.
inline constexpr size_t kRefreshReads = 500;

inline constexpr const char* kHeaderItems =
    "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])";

// A failure of one command that the server answered (NO or BAD) while the connection stays: the
// messages it named are passed over and the rest of the work goes on.
inline bool refusedOnly(const std::exception& e, const IMAPClient& client) {
  const auto* imap = dynamic_cast<const IMAPError*>(&e);
  return imap && !client.ended() &&
         (imap->code() == IMAPError::Case::no || imap->code() == IMAPError::Case::bad);
}

// The FETCH answers for the UIDs; a command the server refuses is asked again in halves, so that
// one message it cannot give costs only itself (at a few more commands). The UIDs refused alone
// go to refused; any other failure is raised.
std::vector<IMAPFetch> fetchAround(IMAPClient& client, std::span<const uint32_t> uids,
                                   const char* items, std::vector<uint32_t>& refused);

// A failure of the server or of the link to it, as opposed to one of the store.
inline bool asIMAPOrProvider(const std::exception& e) {
  return dynamic_cast<const IMAPError*>(&e) || dynamic_cast<const ProviderError*>(&e);
}

// Where the matching of a mailbox's stored messages to a new UIDVALIDITY keeps its progress.
inline std::string followKey(std::string_view box, std::string_view accountId) {
  return box == "inbox" ? "imap.follow:" + std::string(accountId)
                        : "imap.follow." + std::string(box) + ":" + std::string(accountId);
}

}  // namespace norl::imap
