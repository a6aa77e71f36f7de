#pragma once

// What the files of the mail sync share, private to them.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/store/NorlStore.h"
#include "core/sync/ProviderError.h"
#include "providers/imap/ICloudShared.h"
#include "providers/imap/IMAPClient.h"
#include "providers/imap/IMAPCursor.h"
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
// The same with each message's change number, of a server that counts changes.
inline constexpr const char* kCountedHeaderItems =
    "(UID FLAGS MODSEQ INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])";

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

// The value of followKey while stored messages of the mailbox under a former UIDVALIDITY wait for
// messages the match could not read: they are neither found nor lost until those are read.
inline std::string followPending(uint32_t validity) {
  return std::to_string(validity) + ":pending";
}

// Stored messages of a mailbox under a former UIDVALIDITY, found again among its messages now by
// what tells them apart: the same Message-ID and the same sender, subject and date (as ingest
// dates it), or, for one stored without a Message-ID, the same three.
class FormerMessages {
 public:
  void add(std::string id, MessageIdentity identity);
  // The id of the first one not taken yet that the message is, taken by it.
  const std::string* take(const MessageIdentity& is);
  [[nodiscard]] bool empty() const { return former_.empty(); }
  [[nodiscard]] size_t size() const { return former_.size(); }
  [[nodiscard]] std::vector<std::string> untaken() const;

 private:
  struct Former {
    std::string id;
    MessageIdentity identity;
    bool taken = false;
  };
  std::vector<Former> former_;
  std::unordered_map<std::string, std::vector<size_t>> byMessageId_;
  // Those without a Message-ID, by sender, subject and date.
  std::map<std::tuple<std::string, std::string, long long>, std::vector<size_t>> byHeaders_;
};

// Calls each with the id and the location of every stored message of the account, reading only
// the location of each, a run of conversations at a time.
void eachLocation(NorlStore& store, const std::string& accountId,
                  const std::function<void(const std::string&, const IMAPLocation&)>& each);

// Moves a stored message to its place under the mailbox's UIDVALIDITY now.
void followTo(NorlStore& store, const std::string& accountId, Message& message,
              const IMAPLocation& at);

}  // namespace norl::imap
