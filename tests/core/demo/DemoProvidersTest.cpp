/*
 * Checks the mail and calendar providers of the sample data against an in-memory store filled by
 * DemoData::seed. Both work locally: sending returns a finished message and saving returns an
 * event with a provider id, but neither result is written to the store, which is left to the
 * caller. Their other operations must leave the stored records as they were or throw a
 * ProviderError. Each test gets its own seeded store, so removing an account in one test can't
 * affect the next.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/demo/DemoCalendarProvider.h"
#include "core/demo/DemoFixture.h"
#include "core/demo/DemoMailProvider.h"
#include "core/models/Account.h"
#include "core/models/Message.h"
#include "core/sync/ProviderError.h"

namespace norl::demo_test {
namespace {

// Accepts the 8-4-4-4-12 form, so the hyphens sit at indexes 8, 13, 18 and 23 of 36 characters.
// Upper-case hex digits are refused; the version and variant digits aren't looked at.
bool isLowerUuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

class DemoProvidersTest : public DemoTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first: it creates the store and the New York calendar that seed
    // dereferences.
    DemoTest::SetUp();
    DemoData::seed(*store, dateFromSeconds(1'765'000'000), *ny, clock);
  }
  // Carries a cc address and a file path so the send test can tell which parts of a draft reach
  // the message. A missing conversation id makes the send start a new conversation.
  Draft draft(std::optional<std::string> conversationId) const {
    return Draft("d-1", std::move(conversationId), "demo-work",
                 {Person("Priya Raman", "priya@northbeam.vc")}, {Person("Jo", "jo@example.com")},
                 "Re: Data room", "Added both files.", {"/tmp/cap-table.xlsx"}, Actor::user(),
                 clock);
  }
};

TEST_F(DemoProvidersTest, SendingBuildsTheOwnersMessageLocally) {
  // Moved on from the fixture's 1'700'000'000, so the date check below proves that the message
  // takes its time from the injected clock at sending.
  clock.set(dateFromSeconds(1'765'000'500));
  DemoMailProvider mail("demo-work", clock);
  EXPECT_EQ(mail.accountId(), "demo-work");
  const size_t storedBefore = store->all<Message>().size();

  const Message m = mail.send(draft("c-priya"), *store);
  EXPECT_EQ(m.conversationId, "c-priya");
  EXPECT_EQ(m.accountId, "demo-work");
  EXPECT_EQ(m.from, Person("MK", "maren@fernhill.io"));
  EXPECT_EQ(m.to, std::vector<Person>{Person("Priya Raman", "priya@northbeam.vc")});
  EXPECT_EQ(m.cc, std::vector<Person>{Person("Jo", "jo@example.com")});
  EXPECT_EQ(m.subject, "Re: Data room");
  EXPECT_EQ(m.bodyText, "Added both files.");
  EXPECT_EQ(m.date, dateFromSeconds(1'765'000'500));
  EXPECT_TRUE(m.isFromMe);
  // The draft names a file, yet the returned message lists no attachments.
  EXPECT_TRUE(m.attachments.empty());
  EXPECT_TRUE(m.references.empty());
  EXPECT_FALSE(m.bodyHTML || m.sentBy || m.providerThreadId || m.bulkSigns);
  ASSERT_TRUE(m.messageIdHeader);
  const std::string& header = *m.messageIdHeader;
  // One for "<", 36 for the id and 6 for "@demo>", 43 in all. As an ASSERT it ends the test before
  // front() and substr() could run on a header that is too short.
  ASSERT_EQ(header.size(), 1 + 36 + 6);
  EXPECT_EQ(header.front(), '<');
  EXPECT_TRUE(header.ends_with("@demo>"));
  const std::string headerId = header.substr(1, 36);
  EXPECT_TRUE(isLowerUuid(m.id));
  EXPECT_TRUE(isLowerUuid(m.providerMessageId));
  EXPECT_TRUE(isLowerUuid(headerId));
  // A set drops duplicates, so a size of 3 means that the three ids all differ.
  EXPECT_EQ((std::set<std::string>{m.id, m.providerMessageId, headerId}).size(), 3u);
  EXPECT_EQ(store->all<Message>().size(), storedBefore) << "the caller stores it";

  // A new message gets a fresh conversation id as well.
  const Message fresh = mail.send(draft(std::nullopt), *store);
  EXPECT_TRUE(isLowerUuid(fresh.conversationId));
  EXPECT_NE(fresh.conversationId, fresh.id);
  EXPECT_NE(fresh.id, m.id);
}

TEST_F(DemoProvidersTest, SendingWithoutTheAccountFails) {
  // The seed created this account; without it, send has to throw instead of returning a message.
  store->remove<Account>("demo-work");
  DemoMailProvider mail("demo-work", clock);
  try {
    (void)mail.send(draft("c-priya"), *store);
    FAIL() << "sent without an account";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), ProviderError::Case::failed);
    EXPECT_STREQ(e.what(), "no account");
  }
}

TEST_F(DemoProvidersTest, EverythingElseOfTheMailProviderDoesNothing) {
  DemoMailProvider mail("demo-personal");
  const auto before = store->all<Conversation>().size();
  mail.sync(*store, true, {});
  mail.loadMessages(*store->get<Conversation>("c-sofia"), *store);
  RemoteMailChange change;
  change.archived = true;
  mail.apply(change, *store->get<Conversation>("c-sofia"), *store);
  EXPECT_TRUE(mail.serverSearch("lunch", *store).empty());
  // Read again from the store, because the change asked for archiving and the stored conversation
  // must not show it.
  EXPECT_FALSE(store->get<Conversation>("c-sofia")->archived);
  EXPECT_EQ(store->all<Conversation>().size(), before);
  try {
    (void)mail.downloadAttachment("m-c-sofia-1", "1", *store);
    FAIL() << "downloaded";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), ProviderError::Case::failed);
    EXPECT_STREQ(e.what(), "Attachment download is not available for this account yet");
  }
}

TEST_F(DemoProvidersTest, CalendarSavesGiveAProviderIdAndTheRestDoesNothing) {
  DemoCalendarProvider cal("demo-icloud");
  EXPECT_EQ(cal.accountId(), "demo-icloud");
  Event e("e-new", "cal-family", "", "Swimming", dateFromSeconds(1'765'100'000),
          dateFromSeconds(1'765'103'600), false, {}, std::nullopt, false);
  e.location = "Pool";
  const Event saved = cal.save(e, true, *store);
  EXPECT_TRUE(isLowerUuid(saved.providerId));
  EXPECT_EQ(saved.id, "e-new");
  EXPECT_EQ(saved.title, "Swimming");
  EXPECT_EQ(saved.location, "Pool");
  // With true, each save hands out a new provider id, even for the same event; with false, the id
  // already on the event is kept.
  EXPECT_NE(cal.save(e, true, *store).providerId, saved.providerId);
  EXPECT_EQ(cal.save(saved, false, *store).providerId, saved.providerId);
  EXPECT_FALSE(store->get<Event>("e-new")) << "saving at the provider stores nothing";

  // A copy, so it stays usable whatever the calls below do to the stored event.
  const Event football = *store->get<Event>("e-football");
  cal.sync(*store, {});
  cal.respond(football, InviteResponse::declined, *store);
  cal.remove(football, *store);
  EXPECT_TRUE(store->get<Event>("e-football"));
  EXPECT_FALSE(store->get<Event>("e-football")->myResponse);
}

}  // namespace
}  // namespace norl::demo_test
