// The IMAP client and its TLS stream against a real Dovecot.
#include <gtest/gtest.h>

#include "core/sync/ProviderError.h"
#include "providers/imap/IMAPClient.h"
#include "providers/imap/IMAPError.h"
#include "providers/imap/support/MailPeers.h"

namespace norl::imap {
namespace {

using test::DovecotPeer;
using test::testMessage;

// Turns a throwing call into a string the caller can compare or print. Only types derived from
// std::exception are caught; others pass through to gtest.
std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(IMAPDovecot, SessionFromLoginToLogout) {
  DovecotPeer peer;
  auto client = peer.connect();
  client->login(test::kPeerUser, test::kPeerPassword);
  for (const char* cap : {"IMAP4REV1", "MOVE", "UIDPLUS", "SPECIAL-USE"})
    EXPECT_TRUE(client->capabilities().count(cap)) << cap;

  const auto boxes = client->list();
  const auto sent = std::find_if(boxes.begin(), boxes.end(),
                                 [](const IMAPMailbox& b) { return b.name == "Sent"; });
  ASSERT_NE(sent, boxes.end());
  // Mailbox flags are looked up in lower case, while the message flags further down are looked up
  // as \Seen and \Flagged.
  EXPECT_TRUE(sent->flags.count("\\sent"));
  EXPECT_EQ(sent->delimiter, "/");

  const std::string first = testMessage("Lunch", "See you at noon.");
  const auto stored = client->append("INBOX", {}, first);
  // The result is empty or a pair: first is the mailbox's UIDVALIDITY, second the UID given to the
  // message. Later steps dereference it, so the test stops here without one.
  ASSERT_TRUE(stored);
  (void)client->append("INBOX", {"\\Seen"},
                       testMessage("Caf\xc3\xa9 plans", "Bring \"quotes\" \\ too"));

  const IMAPSelectInfo info = client->select("INBOX");
  EXPECT_EQ(info.uidValidity, stored->first);
  EXPECT_EQ(info.exists, 2u);
  // Two messages went in one after the other, so if the first got UID 1, the second has 2 and the
  // next free UID is 3.
  EXPECT_EQ(info.uidNext, stored->second + 2);

  EXPECT_EQ(client->uidSearch("ALL"), (std::vector<uint32_t>{stored->second, stored->second + 1}));
  // Quoted text with escapes, and UTF-8 as a literal with its charset.
  EXPECT_EQ(client->uidSearch({IMAPArg::raw("TEXT"), IMAPClient::astring("\"quotes\" \\")}),
            std::vector<uint32_t>{stored->second + 1});
  EXPECT_EQ(client->uidSearch(
                {IMAPArg::raw("CHARSET UTF-8 SUBJECT"), IMAPClient::astring("Caf\xc3\xa9")}),
            std::vector<uint32_t>{stored->second + 1});

  const auto fetched =
      client->uidFetch(IMAPClient::uidSet({stored->second, stored->second + 1}),
                       "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER] BODY.PEEK[])");
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_EQ(fetched[0].body(), first);
  // The + 4 keeps the CRLF CRLF that ends the header, because header() includes the blank line.
  EXPECT_EQ(fetched[0].header(), first.substr(0, first.find("\r\n\r\n") + 4));
  EXPECT_TRUE(fetched[0].internalDate());
  EXPECT_EQ(fetched[0].size(), static_cast<int64_t>(first.size()));
  EXPECT_FALSE(fetched[0].flags().count("\\Seen"));  // PEEK left it unread
  EXPECT_TRUE(fetched[1].flags().count("\\Seen"));

  // The flag is set before the move so that finding it in Archive shows that flags travel with the
  // message.
  client->uidStore(std::to_string(stored->second), "+FLAGS.SILENT", {"\\Flagged"});
  // The result maps each old UID to its new one. The new UID has meaning only in Archive, which is
  // why that mailbox is selected before the fetch.
  const auto moved = client->uidMove({stored->second}, "Archive");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(client->select("Archive").exists, 1u);
  const auto inArchive = client->uidFetch(std::to_string(moved.at(stored->second)), "(FLAGS)");
  ASSERT_EQ(inArchive.size(), 1u);
  EXPECT_TRUE(inArchive[0].flags().count("\\Flagged"));

  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // server's own wording open.
  EXPECT_EQ(errorText([&] { (void)client->select("Nowhere"); }).rfind("IMAP NO: ", 0), 0u);
  client->logout();
}

TEST(IMAPDovecot, WrongPasswordIsAuthenticationFailed) {
  DovecotPeer peer;
  auto client = peer.connect();
  try {
    client->login(test::kPeerUser, "wrong");
    FAIL();
  } catch (const IMAPError& e) {
    EXPECT_EQ(e.code(), IMAPError::Case::authenticationFailed);
  }
}

// Without MOVE the client copies, flags and expunges only what it moved; without UIDPLUS as well,
// nothing is expunged, so a message another client merely flagged \Deleted stays.
TEST(IMAPDovecot, MoveFallbacks) {
  // The capability string is what the peer is started with; expunges says whether the moved
  // message should also disappear from INBOX.
  struct Case {
    const char* capabilities;
    bool expunges;
  };
  for (const Case c : {Case{"IMAP4rev1 LITERAL+ SPECIAL-USE UIDPLUS", true},
                       Case{"IMAP4rev1 LITERAL+ SPECIAL-USE", false}}) {
    SCOPED_TRACE(c.capabilities);
    DovecotPeer peer(c.capabilities);
    peer.append("INBOX", testMessage("Move me", "one"));
    // This message carries \Deleted before the client connects, so a plain EXPUNGE would take it
    // along with the moved one.
    peer.append("INBOX", testMessage("Deleted elsewhere", "two"), {"\\Deleted"});
    auto client = peer.login();
    // If the peer still offered MOVE, the fallback paths would not be exercised.
    EXPECT_FALSE(client->capabilities().count("MOVE"));
    (void)client->select("INBOX");
    const auto uids = client->uidSearch("ALL");
    ASSERT_EQ(uids.size(), 2u);
    (void)client->uidMove({uids[0]}, "Trash");
    EXPECT_EQ(client->select("Trash").exists, 1u);
    // INBOX starts with two messages: with UIDPLUS one is expunged and one remains, without it
    // both remain. Selecting again gets a count taken after the move.
    EXPECT_EQ(client->select("INBOX").exists, c.expunges ? 1u : 2u);
    EXPECT_EQ(client->uidSearch("ALL").back(), uids[1]);  // the other client's message stays
    client->logout();
  }
}

TEST(IMAPDovecot, CertificatesAreChecked) {
  DovecotPeer peer;
  // The system's trust store knows nothing of the test authority.
  const std::string untrusted = errorText(
      [&] { (void)IMAPClient::connect("127.0.0.1", static_cast<uint16_t>(peer.port())); });
  // A failure the owner sees, not "offline": the network answered, with a server that could not
  // prove who it is.
  EXPECT_EQ(
      untrusted.rfind(
          "The certificate of 127.0.0.1:" + std::to_string(peer.port()) + " is not trusted (", 0),
      0u)
      << untrusted;
  // errorText keeps only the message, so a second connection is made to look at the exception's
  // type and code.
  try {
    (void)IMAPClient::connect("127.0.0.1", static_cast<uint16_t>(peer.port()));
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), ProviderError::Case::failed) << e.what();
  }
}

}  // namespace
}  // namespace norl::imap
