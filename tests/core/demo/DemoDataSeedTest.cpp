/*
 * Checks what DemoData::seed leaves in a store, and how it treats the owner's settings and
 * instructions file. The tests pass a fixed `now` in a named time zone, read the records back
 * through the store and compare them with literal tables. Two time sources stay separate: `now`
 * places messages, events and activity, while the fixture's clock stamps drafts and agent
 * creation, so tests that check those stamps set the clock before seeding. Later tests cover clock
 * changes, a repeated seed, and a database that refuses a write midway. The last ones compare the
 * bytes of the instructions file before and after.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/demo/DemoFixture.h"
#include "core/models/Account.h"
#include "core/models/ActivityEntry.h"
#include "core/models/AgentRecord.h"
#include "core/models/CalendarInfo.h"
#include "core/models/ContextChip.h"
#include "core/models/Conversation.h"
#include "core/models/Draft.h"
#include "core/models/Event.h"
#include "core/models/Handoff.h"
#include "core/models/Message.h"
#include "core/models/OutboxItem.h"
#include "core/models/RoutineState.h"
#include "core/models/SenderRule.h"
#include "core/models/TodayItem.h"
#include "core/secrets/Tokens.h"
#include "core/store/InstructionsFile.h"
#include "core/util/Text.h"

namespace norl::demo_test {
namespace {

// Sorting makes the comparison independent of the order in which the store lists a kind, so the
// expected lists must be sorted too. The order is by byte: the UTF-8 bytes of "c-عثمان" lie above
// ASCII, which puts it after "c-sofia". Duplicates are kept, so a second copy of a record would
// fail the comparison.
template <class T>
std::vector<std::string> ids(const std::vector<T>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  std::sort(out.begin(), out.end());
  return out;
}

// The map holds copies, so references taken from it stay valid while the store changes. On a
// repeated id emplace keeps the first record and drops the later one, so this helper can't reveal
// duplicates; the size and `ids` checks do that.
template <class T>
std::map<std::string, T> byId(const std::vector<T>& records) {
  std::map<std::string, T> out;
  for (const auto& r : records) out.emplace(r.id, r);
  return out;
}

// Carries the same id as the sample agent record "demo-claude", which ties sorted conversations,
// drafts, holds and activity to that agent.
const Actor kAgent = Actor::agent("demo-claude", "Claude");

// Adds a default moment and a short call for seeding to the shared fixture, which supplies the
// store, the New York calendar and the clock.
class DemoSeedTest : public DemoTest {
 protected:
  // 09:18 on Monday 7 December 2026 in New York, as the snapshot renderer picks it.
  Date monday() const { return localTime(*ny, 2026, 12, 7, 9, 18); }
  // `store` is read at the time of the call, so a test that replaces it first seeds the
  // replacement. The clock goes in as a separate argument because its time may differ from `now`.
  void seedAt(Date now) { DemoData::seed(*store, now, *ny, clock); }
};

TEST_F(DemoSeedTest, AnEmptyStoreGetsExactlyTheSampleSet) {
  seedAt(monday());

  EXPECT_EQ(ids(store->all<Account>()),
            (std::vector<std::string>{"demo-icloud", "demo-personal", "demo-work"}));
  EXPECT_EQ(ids(store->all<AgentRecord>()),
            (std::vector<std::string>{"demo-claude", "demo-codex"}));
  EXPECT_EQ(ids(store->all<Conversation>()),
            (std::vector<std::string>{"c-daniel", "c-ines", "c-jonas", "c-lindqvist", "c-news",
                                      "c-paylane", "c-priya", "c-school", "c-sofia", "c-عثمان"}));
  // Ten conversations give twelve messages: c-priya and c-daniel hold two, the other eight hold
  // one.
  EXPECT_EQ(store->all<Message>().size(), 12u);
  EXPECT_EQ(store->all<Draft>().size(), 2u);
  EXPECT_EQ(store->all<ContextChip>().size(), 4u);
  EXPECT_EQ(ids(store->all<CalendarInfo>()),
            (std::vector<std::string>{"cal-birthdays", "cal-family", "cal-offsites", "cal-personal",
                                      "cal-work"}));
  // Seventeen events: five standups, one for each day from Monday to Friday, and twelve single
  // ones.
  EXPECT_EQ(ids(store->all<Event>()),
            (std::vector<std::string>{"e-board", "e-crit", "e-daniel", "e-dentist", "e-focus",
                                      "e-football", "e-investor", "e-lena", "e-lindqvist",
                                      "e-lunch", "e-pickup", "e-review", "e-standup-0",
                                      "e-standup-1", "e-standup-2", "e-standup-3", "e-standup-4"}));
  EXPECT_EQ(ids(store->all<TodayItem>()),
            (std::vector<std::string>{"t-gh", "t-intercom", "t-slack"}));
  EXPECT_EQ(store->all<ActivityEntry>().size(), 7u);
  // These four kinds have no sample records, so they stay empty in a store that began empty.
  EXPECT_TRUE(store->all<OutboxItem>().empty());
  EXPECT_TRUE(store->all<Handoff>().empty());
  EXPECT_TRUE(store->all<RoutineState>().empty());
  EXPECT_TRUE(store->all<SenderRule>().empty());

  const AppSettings s = store->settings();
  EXPECT_TRUE(s.demoMode);
  EXPECT_TRUE(s.onboardingDone);
  EXPECT_TRUE(s.sources.granolaEnabled && s.sources.githubEnabled && s.sources.slackEnabled &&
              s.sources.intercomEnabled);
}

TEST_F(DemoSeedTest, AccountsAndAgents) {
  clock.set(dateFromSeconds(1'234'567));  // seeding's own time, apart from `now`
  const Date now = monday();
  seedAt(now);

  const auto accounts = store->all<Account>();  // ascending by createdAt: the order of seeding
  // The loop below indexes three entries, so a wrong count has to end the test here instead of
  // reading past the end.
  ASSERT_EQ(accounts.size(), 3u);
  const std::string expected[3][3] = {{"demo-work", "maren@fernhill.io", "Work"},
                                      {"demo-personal", "maren.kolb@gmail.com", "Personal"},
                                      {"demo-icloud", "maren.kolb@icloud.com", "iCloud"}};
  const AccountColor colors[3] = {AccountColor::work, AccountColor::personal, AccountColor::icloud};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i][0]);
    const Account& a = accounts[i];
    EXPECT_EQ(a.id, expected[i][0]);
    EXPECT_EQ(a.email, expected[i][1]);
    EXPECT_EQ(a.label, expected[i][2]);
    EXPECT_EQ(a.color, colors[i]);
    EXPECT_EQ(a.kindOf, AccountKind::demo);
    EXPECT_EQ(a.status, AccountStatus::ok);
    EXPECT_FALSE(a.statusDetail);
    EXPECT_EQ(a.syncCursor, "demo");
    EXPECT_EQ(a.lastSyncAt, now);
    // Creation times one second apart give the accounts a definite order: demo-work at `now`,
    // demo-personal at +1 s, demo-icloud at +2 s. Equal times would leave the order of the list
    // above open.
    EXPECT_EQ(a.createdAt, addSeconds(now, static_cast<double>(i)));
  }

  const auto agents = byId(store->all<AgentRecord>());
  const AgentRecord& claude = agents.at("demo-claude");
  EXPECT_EQ(claude.name, "Claude");
  EXPECT_EQ(claude.client, AgentClient::claudeCode);
  EXPECT_EQ(claude.level, AgentLevel::send);
  EXPECT_EQ(claude.lastSeenAt, addSeconds(now, -120));
  const AgentRecord& codex = agents.at("demo-codex");
  EXPECT_EQ(codex.name, "Codex");
  EXPECT_EQ(codex.client, AgentClient::codex);
  EXPECT_EQ(codex.level, AgentLevel::read);
  // 72000 seconds are 20 hours, so with `now` at Monday 09:18 Codex was last seen on Sunday at
  // 13:18.
  EXPECT_EQ(codex.lastSeenAt, addSeconds(now, -72000));
  for (const auto& [id, agent] : agents) {
    SCOPED_TRACE(id);
    // Creation comes from the clock set at the top of the test, while lastSeenAt counts back from
    // `now`. Mixing up the two sources would fail one of these checks.
    EXPECT_EQ(agent.createdAt, dateFromSeconds(1'234'567));
    EXPECT_FALSE(agent.paused);
    EXPECT_FALSE(agent.pausedReason);
    EXPECT_FALSE(agent.isHandoff);
    // No bearer token can reach a sample agent: every token hashes to 64 hex digits.
    EXPECT_EQ(agent.tokenHash, "demo");
    EXPECT_NE(agent.tokenHash.size(), Tokens::hash(Tokens::make("cc")).size());
  }
}

TEST_F(DemoSeedTest, ConversationsFollowTheTable) {
  const Date now = monday();
  seedAt(now);
  const auto conversations = byId(store->all<Conversation>());

  // One expected conversation. `minutes` is the age of its last message before `now`, and an empty
  // actionLabel also means that the rule, not the agent, set the state.
  struct Row {
    const char* id;
    const char* account;
    const char* counterpart;
    ConversationState state;
    int minutes;
    bool unread;
    int messageCount;
    std::optional<std::string> actionLabel;
  };
  // With `now` at Monday 09:18, 6 minutes gives 09:12 the same day, 1560 minutes (26 hours) gives
  // Sunday 07:18, and 3000 minutes (50 hours) gives Saturday 07:18.
  const Row rows[] = {
      {"c-priya", "demo-work", "priya@northbeam.vc", ConversationState::needsYou, 6, true, 2,
       "Send the cap table"},
      {"c-daniel", "demo-work", "daniel@brightwellhealth.com", ConversationState::needsYou, 31,
       false, 2, "Draft ready"},
      {"c-lindqvist", "demo-personal", "frontdesk@lindqvistclinic.com", ConversationState::needsYou,
       38, true, 1, "Confirm or move"},
      {"c-عثمان", "demo-work", "othman@quillmind.ai", ConversationState::needsYou, 76, false, 1,
       "Reply on two clauses"},
      {"c-sofia", "demo-personal", "sofia.brandt@gmail.com", ConversationState::needsYou, 1560,
       false, 1, "Draft ready"},
      {"c-jonas", "demo-work", "jonas@fernhill.io", ConversationState::needsYou, 3000, false, 1,
       "Review the slides"},
      {"c-ines", "demo-work", "ines@papelstudio.pt", ConversationState::waiting, 40, false, 1,
       std::nullopt},
      {"c-paylane", "demo-work", "notifications@paylane.com", ConversationState::fyi, 90, true, 1,
       std::nullopt},
      {"c-news", "demo-personal", "hello@slowreads.news", ConversationState::fyi, 200, true, 1,
       std::nullopt},
      {"c-school", "demo-icloud", "contact@ecole-des-tilleuls.fr", ConversationState::fyi, 1200,
       false, 1, std::nullopt},
  };
  const auto accounts = byId(store->all<Account>());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    const Conversation& c = conversations.at(r.id);
    EXPECT_EQ(c.accountId, r.account);
    // Sample conversations have no provider behind their thread id; it repeats the conversation's
    // own id.
    EXPECT_EQ(c.providerThreadId, r.id);
    // Both participants are indexed below. A failed ASSERT leaves the whole test, so the remaining
    // rows are then not checked.
    ASSERT_EQ(c.participants.size(), 2u);
    EXPECT_EQ(c.participants[0].email, r.counterpart);
    // The counterpart comes first and the owner second. The owner's address is looked up from the
    // conversation's account, so c-school must show the iCloud address and c-priya the work one.
    EXPECT_EQ(c.participants[1], Person("MK", accounts.at(r.account).email));
    EXPECT_EQ(c.state, r.state);
    EXPECT_EQ(c.lastMessageAt, addSeconds(now, -60.0 * r.minutes));
    EXPECT_EQ(c.unread, r.unread);
    EXPECT_EQ(c.messageCount, r.messageCount);
    EXPECT_EQ(c.actionLabel, r.actionLabel);
    // A conversation with an action label was sorted by the agent, one without by the "Norl" rule.
    // So c-lindqvist expects the agent, while c-ines and c-news expect the rule.
    EXPECT_EQ(c.stateSetBy, r.actionLabel ? kAgent : Actor::rule("Norl"));
    // Waiting means that the owner wrote last. In this table that holds for c-ines alone.
    EXPECT_EQ(c.lastFromMe, r.state == ConversationState::waiting);
    EXPECT_TRUE(c.labels.empty());
    EXPECT_FALSE(c.archived || c.trashed || c.hasAttachments);
    EXPECT_FALSE(c.note || c.noteBy || c.snoozedUntil || c.handoffId || c.sortRule ||
                 c.waitingSince || c.cameBackAt || c.kindLabel || c.sortedAt || c.draftTriedAt);
    const auto messages = store->children<Message>(r.id);
    // messageCount is a stored field and not a count made on reading, so it has to be compared
    // with the messages that really exist under the conversation.
    EXPECT_EQ(messages.size(), static_cast<size_t>(r.messageCount));
  }

  // The apostrophe is the typographic one, which is a different character from the ASCII quote, so
  // the two don't compare equal.
  EXPECT_EQ(conversations.at("c-lindqvist").participants[0].name, "Dr. Lindqvist’s office");
  EXPECT_EQ(conversations.at("c-priya").reason,
            "Priya needs two files before today’s call. They are not in any mail, so Claude left "
            "this one to you.");
  EXPECT_EQ(conversations.at("c-daniel").reason,
            "Daniel wants all 12 seats on annual before December 15. Claude did not send this "
            "one because it commits to a price.");
  EXPECT_EQ(conversations.at("c-sofia").reason,
            "Claude wrote a yes. It did not send because it is a personal plan.");
  EXPECT_EQ(conversations.at("c-jonas").reason,
            "Jonas asks you to look at slides 4 to 9 before Wednesday.");
  // The six conversations without a reason. Together with the four checked above they make up the
  // ten.
  for (const char* id : {"c-lindqvist", "c-عثمان", "c-ines", "c-paylane", "c-news", "c-school"})
    EXPECT_FALSE(conversations.at(id).reason) << id;
  EXPECT_EQ(conversations.at("c-school").subject, "Sortie au musée jeudi");
  EXPECT_EQ(conversations.at("c-paylane").snippet, "Your payout of €4,210.00 is on its way.");
}

TEST_F(DemoSeedTest, BodiesAndSnippets) {
  seedAt(monday());
  const auto conversations = byId(store->all<Conversation>());
  // Latest counterpart messages and the lengths their bodies must have.
  const std::pair<const char*, size_t> lengths[] = {
      {"c-priya", 165}, {"c-daniel", 183}, {"c-lindqvist", 118}, {"c-عثمان", 127}};
  for (const auto& [id, length] : lengths) {
    SCOPED_TRACE(id);
    // Message ids are "m-", the conversation id and a number, as in "m-c-priya-1". The latest
    // message is number 1 even where it is the sole one, as in c-lindqvist; number 0 exists just
    // where the owner wrote first.
    const auto latest = store->get<Message>(std::string("m-") + id + "-1");
    ASSERT_TRUE(latest);
    // Lengths count graphemes, the characters a reader sees, not bytes, so accents and typographic
    // quotes count once.
    EXPECT_EQ(text::graphemeCount(latest->bodyText), length);
    EXPECT_EQ(latest->bodyText.substr(0, 3) == "Hi," || latest->bodyText.substr(0, 6) == "Hello," ||
                  latest->bodyText.substr(0, 6) == "Hi MK,",
              true);
    std::string flat = latest->bodyText;
    // Each newline becomes one space and runs are not collapsed, so a blank line after the
    // greeting shows up as two spaces in the snippet. The grapheme count stays the same.
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    const std::string& snippet = conversations.at(id).snippet;
    EXPECT_EQ(snippet, text::graphemePrefix(flat, 140));
    // Snippets are cut at 140 graphemes: the bodies of 165 and 183 are shortened to 140, while
    // those of 118 and 127 appear whole.
    EXPECT_EQ(text::graphemeCount(snippet), std::min<size_t>(length, 140));
    EXPECT_EQ(snippet.find('\n'), std::string::npos);
  }
  EXPECT_TRUE(store->get<Message>("m-c-priya-1")->bodyText.ends_with("Thanks,\nPriya"));
  EXPECT_TRUE(store->get<Message>("m-c-daniel-1")->bodyText.ends_with("Thanks,\nDaniel"));
}

TEST_F(DemoSeedTest, MessagesOfTheOwnerTheCounterpartAndTheAgent) {
  const Date now = monday();
  seedAt(now);

  // Rows 1 and 2 begin with the owner's message three days before the counterpart's.
  const auto priya = store->children<Message>("c-priya");
  // The checks below take index 0 as the older message and index 1 as the newer one, so they also
  // rely on `children` returning messages in order of date.
  ASSERT_EQ(priya.size(), 2u);
  EXPECT_EQ(priya[0].providerMessageId, "c-priya-0");
  EXPECT_TRUE(priya[0].isFromMe);
  EXPECT_EQ(priya[0].from, Person("MK", "maren@fernhill.io"));
  EXPECT_EQ(priya[0].to, std::vector<Person>{Person("Priya Raman", "priya@northbeam.vc")});
  EXPECT_EQ(priya[0].bodyText, "Hi Priya,\n\nHere is the data room for your team.\n\nMK");
  // 4320 minutes are three days. For the conversation aged 6 minutes the owner's message is 4326
  // minutes old, which is Friday 09:12 when `now` is Monday 09:18.
  EXPECT_EQ(priya[0].date, addSeconds(now, -(6 + 4320) * 60.0));
  EXPECT_FALSE(priya[0].messageIdHeader);
  EXPECT_FALSE(priya[0].sentBy);
  EXPECT_EQ(priya[1].providerMessageId, "c-priya-1");
  EXPECT_FALSE(priya[1].isFromMe);
  EXPECT_EQ(priya[1].from, Person("Priya Raman", "priya@northbeam.vc"));
  EXPECT_EQ(priya[1].to, std::vector<Person>{Person("MK", "maren@fernhill.io")});
  // The counterpart's message has a Message-ID built from the conversation id; the owner's
  // messages checked in this test have none.
  EXPECT_EQ(priya[1].messageIdHeader, "<c-priya@demo>");
  EXPECT_EQ(priya[1].date, addSeconds(now, -6 * 60.0));
  EXPECT_EQ(priya[1].date - priya[0].date, Seconds(4320 * 60.0));

  const auto daniel = store->children<Message>("c-daniel");
  ASSERT_EQ(daniel.size(), 2u);
  EXPECT_EQ(daniel[0].bodyText, "Hi Daniel,\n\nHere is your renewal quote for 12 seats.\n\nMK");

  // The waiting conversation holds only the owner's reply, sent by the agent.
  const auto ines = store->children<Message>("c-ines");
  ASSERT_EQ(ines.size(), 1u);
  EXPECT_EQ(ines[0].providerMessageId, "c-ines-1");
  EXPECT_TRUE(ines[0].isFromMe);
  // The agent sent this reply in the owner's name: `from` still shows the owner, and sentBy alone
  // records the agent.
  EXPECT_EQ(ines[0].sentBy, kAgent);
  EXPECT_EQ(ines[0].from, Person("MK", "maren@fernhill.io"));
  EXPECT_EQ(ines[0].bodyText, "Hi Ines,\n\nYes, Friday works.\n\nMK");
  EXPECT_FALSE(ines[0].messageIdHeader);

  const auto school = store->children<Message>("c-school");
  ASSERT_EQ(school.size(), 1u);
  // The recipient follows the conversation's account, here the iCloud address and not the work
  // one.
  EXPECT_EQ(school[0].to, std::vector<Person>{Person("MK", "maren.kolb@icloud.com")});
  EXPECT_EQ(school[0].accountId, "demo-icloud");

  // Runs over the complete set, so a new sample message with an HTML body, copies or attachments,
  // or with a subject unlike its conversation's, fails here.
  for (const Message& m : store->all<Message>()) {
    SCOPED_TRACE(m.id);
    EXPECT_EQ(m.subject, store->get<Conversation>(m.conversationId)->subject);
    EXPECT_TRUE(m.references.empty() && m.cc.empty() && m.attachments.empty());
    EXPECT_FALSE(m.bodyHTML || m.providerThreadId || m.bulkSigns);
  }
}

TEST_F(DemoSeedTest, DraftsAndChips) {
  // Set well away from `now`, so that the draft times below can match only if they were read from
  // the clock.
  clock.set(dateFromSeconds(2'000'000));
  seedAt(monday());

  const auto daniel = store->children<Draft>("c-daniel");
  ASSERT_EQ(daniel.size(), 1u);
  EXPECT_EQ(daniel[0].accountId, "demo-work");
  EXPECT_EQ(daniel[0].to,
            std::vector<Person>{Person("Daniel Okafor", "daniel@brightwellhealth.com")});
  EXPECT_EQ(daniel[0].subject, "Re: Moving to annual");
  EXPECT_EQ(daniel[0].body,
            "Hi Daniel,\n\nYes, we can move all 12 seats to annual today. Annual is 20% under "
            "monthly, and the unused part of this month is credited on your first annual "
            "invoice.\n\nShall I go ahead?");
  EXPECT_EQ(daniel[0].author, kAgent);
  EXPECT_EQ(daniel[0].createdAt, dateFromSeconds(2'000'000));
  EXPECT_EQ(daniel[0].updatedAt, dateFromSeconds(2'000'000));
  const auto sofia = store->children<Draft>("c-sofia");
  ASSERT_EQ(sofia.size(), 1u);
  EXPECT_EQ(sofia[0].accountId, "demo-personal");
  EXPECT_EQ(sofia[0].subject, "Re: Lunch Monday?");
  EXPECT_EQ(sofia[0].body, "Yes, 13:00 works. See you there!");
  EXPECT_TRUE(sofia[0].cc.empty() && sofia[0].attachmentPaths.empty());

  // Tuples in a set compare without regard to the store's order. A set would hide an exact
  // duplicate, but the first test fixes the number of chips at four.
  std::set<std::tuple<std::string, std::string, std::string, std::string>> chips;
  for (const ContextChip& c : store->all<ContextChip>()) {
    // asRule() is dereferenced on the next line, so a chip added by something other than a rule
    // must stop the test here.
    ASSERT_TRUE(c.addedBy.asRule());
    chips.emplace(c.conversationId, c.key, c.text, c.addedBy.asRule()->name);
    // The key is the icon, a colon and the text: "calendar" and "Call Thursday 15:30" give
    // "calendar:Call Thursday 15:30". Changing a chip's text therefore changes its key as well.
    EXPECT_EQ(c.key, c.icon + ":" + c.text);
  }
  // The calendar texts are fixed strings that have to agree with the seeded events: in the Monday
  // week e-daniel starts on Thursday at 15:30 and e-investor on the same day at 15:30.
  EXPECT_EQ(
      chips,
      (std::set<std::tuple<std::string, std::string, std::string, std::string>>{
          {"c-daniel", "intercom:1 open conversation", "1 open conversation", "Intercom"},
          {"c-daniel", "calendar:Call Thursday 15:30", "Call Thursday 15:30", "Calendar"},
          {"c-priya", "calendar:Investor call today 15:30", "Investor call today 15:30",
           "Calendar"},
          {"c-priya", "granola:Notes from November 16", "Notes from November 16", "Granola"}}));
}

TEST_F(DemoSeedTest, CalendarsOneOfThemDisabled) {
  seedAt(monday());
  const auto cals = byId(store->all<CalendarInfo>());
  struct Row {
    const char* id;
    const char* account;
    const char* providerId;
    const char* name;
    AccountColor color;
    bool enabled;
  };
  // The ids are "cal-" plus the provider id, and the colour follows the account. One calendar is
  // switched off so that the sample shows both states.
  const Row rows[] = {
      {"cal-work", "demo-work", "work", "Work", AccountColor::work, true},
      {"cal-offsites", "demo-work", "offsites", "Team offsites", AccountColor::work, true},
      {"cal-personal", "demo-personal", "personal", "Personal", AccountColor::personal, true},
      {"cal-birthdays", "demo-personal", "birthdays", "Birthdays", AccountColor::personal, false},
      {"cal-family", "demo-icloud", "family", "Family", AccountColor::icloud, true},
  };
  // The loop visits expected rows, so it would not notice an extra calendar; the id list in the
  // first test does.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    const CalendarInfo& c = cals.at(r.id);
    EXPECT_EQ(c.accountId, r.account);
    EXPECT_EQ(c.providerId, r.providerId);
    EXPECT_EQ(c.name, r.name);
    EXPECT_EQ(c.color, r.color);
    EXPECT_EQ(c.enabled, r.enabled);
    EXPECT_EQ(c.source, CalendarSource::demo);
    EXPECT_FALSE(c.syncToken);
  }
}

// Where each event lands, as local wall-clock start and end, for a given `now`.
using Week = std::map<std::string, std::pair<std::string, std::string>>;

// Formats both ends in the calendar passed in, so it must be in the zone used for seeding. Because
// the result is a map, comparing it whole also catches missing and surplus events.
Week weekOf(NorlStore& store, const icu::Calendar& cal) {
  Week out;
  for (const Event& e : store.all<Event>())
    out[e.id] = {wallClock(cal, e.start), wallClock(cal, e.end)};
  return out;
}

TEST_F(DemoSeedTest, MondayWeekAtNineEighteen) {
  const Date now = monday();
  seedAt(now);
  // Two kinds of placement meet here. The standups belong to the Monday to Friday of the working
  // week, while the others are a number of days after today: e-crit is one day on, e-football
  // five. On a Monday both start from the same day, so the tests with other weekdays are needed to
  // tell them apart.
  const Week expected{
      {"e-standup-0", {"2026-12-07 08:45", "2026-12-07 09:00"}},
      {"e-standup-1", {"2026-12-08 08:45", "2026-12-08 09:00"}},
      {"e-standup-2", {"2026-12-09 08:45", "2026-12-09 09:00"}},
      {"e-standup-3", {"2026-12-10 08:45", "2026-12-10 09:00"}},
      {"e-standup-4", {"2026-12-11 08:45", "2026-12-11 09:00"}},
      {"e-review", {"2026-12-07 10:00", "2026-12-07 10:45"}},
      {"e-lunch", {"2026-12-07 13:00", "2026-12-07 14:00"}},
      {"e-investor", {"2026-12-07 15:30", "2026-12-07 16:00"}},
      {"e-pickup", {"2026-12-07 18:00", "2026-12-07 18:30"}},
      {"e-crit", {"2026-12-08 11:00", "2026-12-08 12:00"}},
      {"e-dentist", {"2026-12-08 16:00", "2026-12-08 17:00"}},
      {"e-board", {"2026-12-09 10:00", "2026-12-09 11:30"}},
      {"e-focus", {"2026-12-09 14:00", "2026-12-09 16:00"}},
      {"e-lindqvist", {"2026-12-10 14:00", "2026-12-10 14:45"}},
      {"e-daniel", {"2026-12-10 15:30", "2026-12-10 16:00"}},
      {"e-lena", {"2026-12-11 11:00", "2026-12-11 11:30"}},
      {"e-football", {"2026-12-12 10:00", "2026-12-12 11:30"}},
  };
  EXPECT_EQ(weekOf(*store, *ny), expected);

  // The first standup has ended and the product review is the next meeting.
  const auto events = store->all<Event>();
  // This finds the next meeting only because the events come back in order of start. At 09:18 the
  // 08:45 standup is skipped and the 10:00 review is the first match.
  const auto next =
      std::find_if(events.begin(), events.end(), [&](const Event& e) { return e.start > now; });
  // Dereferencing the end iterator would be undefined, so a missing result must end the test.
  ASSERT_NE(next, events.end());
  EXPECT_EQ(next->id, "e-review");
  EXPECT_LT(store->get<Event>("e-standup-0")->end, now);

  const Event investor = *store->get<Event>("e-investor");
  ASSERT_TRUE(investor.meetingNote);
  EXPECT_EQ(investor.meetingNote->id, "g-1116");
  EXPECT_EQ(investor.meetingNote->title, "Investor call");
  // The note is dated 14 days before the call, at the same clock time: 7 December 15:30 gives 23
  // November 15:30.
  EXPECT_EQ(wallClock(*ny, investor.meetingNote->date), "2026-11-23 15:30");
  EXPECT_EQ(investor.meetingNote->summary,
            "Priya asked for the cap table and Q3 churn.\nYou promised the data room by November "
            "27.\nNext step: talk terms.");
  EXPECT_TRUE(investor.meetingNote->url);
}

TEST_F(DemoSeedTest, EventDetails) {
  seedAt(monday());
  const auto events = byId(store->all<Event>());
  // The final `true` sets the owner's entry apart; the guests below carry `false`.
  const Attendee me{Person("MK", "maren@fernhill.io"), InviteResponse::accepted, true};
  // Covers guests who accepted. Daniel has not answered yet, so his entry is written out in full
  // further down.
  auto guest = [](const char* name, const char* email) {
    return Attendee{Person(name, email), InviteResponse::accepted, false};
  };

  EXPECT_EQ(events.at("e-standup-3").attendees,
            (std::vector<Attendee>{me, guest("Lena Fischer", "lena.fischer@example.com")}));
  // The provider id is the event id without "e-" and without the inner hyphen: "e-standup-3"
  // becomes "standup3" and "e-daniel" becomes "daniel".
  EXPECT_EQ(events.at("e-standup-3").providerId, "standup3");
  const Event& review = events.at("e-review");
  EXPECT_EQ(review.attendees,
            (std::vector<Attendee>{me, guest("Lena Fischer", "lena.fischer@example.com"),
                                   guest("عثمان حداد", "عثمان.حداد@example.com"),
                                   guest("Jonas Weber", "jonas.weber@example.com")}));
  EXPECT_EQ(review.brief,
            "Last week you agreed to ship pricing by Friday. Lena is waiting on the numbers.");
  EXPECT_TRUE(review.joinURL);
  const Event& investor = events.at("e-investor");
  EXPECT_EQ(investor.attendees,
            (std::vector<Attendee>{me, guest("Priya Raman", "priya@northbeam.vc"),
                                   guest("Jonas Weber", "jonas.weber@example.com")}));
  EXPECT_EQ(investor.brief,
            "Two files are still missing from the data room. Priya wrote about it this morning.");
  EXPECT_TRUE(investor.joinURL);
  EXPECT_NE(investor.joinURL, review.joinURL);
  const Event& call = events.at("e-daniel");
  EXPECT_EQ(call.title, "Daniel Okafor call");
  EXPECT_EQ(call.providerId, "daniel");
  // The event's own response is a separate field from the owner's entry among the attendees, which
  // reads accepted, so the two are checked separately.
  EXPECT_EQ(call.myResponse, InviteResponse::needsAction);
  EXPECT_EQ(call.attendees, (std::vector<Attendee>{
                                me, Attendee{Person("Daniel Okafor", "daniel@brightwellhealth.com"),
                                             InviteResponse::needsAction, false}}));
  EXPECT_TRUE(call.joinURL);
  const Event& focus = events.at("e-focus");
  EXPECT_TRUE(focus.isHold);
  EXPECT_EQ(focus.heldBy, kAgent);
  EXPECT_EQ(events.at("e-lunch").title, "Lunch with Sofia");
  EXPECT_EQ(events.at("e-lindqvist").title, "Dr. Lindqvist");
  EXPECT_EQ(events.at("e-lena").title, "1:1 with Lena");
  EXPECT_EQ(events.at("e-lunch").calendarId, "cal-personal");
  EXPECT_EQ(events.at("e-football").calendarId, "cal-family");
  // A sweep over the whole set: optional fields must be absent unless named as an exception, which
  // are the hold on e-focus and the note on e-investor. An event that gains such a field needs its
  // exception here.
  for (const auto& [id, e] : events) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(e.isAllDay);
    EXPECT_FALSE(e.location || e.notes || e.organizer || e.externalEventId || e.awaitingApproval ||
                 e.pendingReason || e.pendingResponse || e.pendingReplaces);
    if (id != "e-focus") {
      EXPECT_FALSE(e.isHold || e.heldBy);
    }
    if (id != "e-investor") {
      EXPECT_FALSE(e.meetingNote);
    }
  }
}

// Sunday 1 November 2026: New York leaves summer time at 02:00 that morning.
TEST_F(DemoSeedTest, SundayOfAClockChange) {
  // 11:00 comes after the change, so this day's midnight is in summer time and `now` in standard
  // time. Sunday counts as the end of the week: the standups begin six days back, not on the
  // following Monday.
  const Date now = localTime(*ny, 2026, 11, 1, 11, 0);
  seedAt(now);
  const Week week = weekOf(*store, *ny);
  // The standups lie on the Monday to Friday just past, in summer time.
  EXPECT_EQ(week.at("e-standup-0").first, "2026-10-26 08:45");
  EXPECT_EQ(week.at("e-standup-4").first, "2026-10-30 08:45");
  // Today's minutes count from midnight in elapsed time: the extra hour moves them an hour
  // earlier on the clock.
  EXPECT_EQ(week.at("e-review").first, "2026-11-01 09:00");
  // 15:30 is 930 minutes after midnight. As the hour from 01:00 to 02:00 runs twice, 930 elapsed
  // minutes end at 14:30 on the clock.
  EXPECT_EQ(week.at("e-investor").first, "2026-11-01 14:30");
  EXPECT_EQ(week.at("e-pickup").second, "2026-11-01 17:30");
  // Later days keep their clock times.
  EXPECT_EQ(week.at("e-crit").first, "2026-11-02 11:00");
  EXPECT_EQ(week.at("e-football").first, "2026-11-06 10:00");
  // The note's day, 14 days earlier, is still in summer time, so it reads 15:30 although the call
  // itself reads 14:30.
  EXPECT_EQ(wallClock(*ny, store->get<Event>("e-investor")->meetingNote->date), "2026-10-18 15:30");
  // Relative times are plain seconds before `now`, across the change too.
  EXPECT_EQ(store->get<Conversation>("c-jonas")->lastMessageAt, addSeconds(now, -3000 * 60.0));
}

// Saturday 7 March 2026: the clocks go forward early on the Sunday.
TEST_F(DemoSeedTest, SaturdayBeforeClocksGoForward) {
  seedAt(localTime(*ny, 2026, 3, 7, 20, 0));
  const Week week = weekOf(*store, *ny);
  EXPECT_EQ(week.at("e-standup-0").first, "2026-03-02 08:45");  // Monday offset -5
  EXPECT_EQ(week.at("e-standup-4").first, "2026-03-06 08:45");
  // Today still has 24 hours, so 600 minutes after midnight is 10:00.
  EXPECT_EQ(week.at("e-review").first, "2026-03-07 10:00");
  EXPECT_EQ(week.at("e-crit").first, "2026-03-08 12:00");  // 660 minutes past a 23-hour midnight
  // Minutes count from the midnight of the event's own day, and Monday's midnight is already in
  // summer time. Counting elapsed time from Saturday's midnight instead would give 11:00.
  EXPECT_EQ(week.at("e-board").first, "2026-03-09 10:00");
}

TEST_F(DemoSeedTest, ZonesOtherThanNewYork) {
  // At this moment it is still Monday 17:00 in New York. Seeding that took the day from any zone
  // but the one passed in could put the review on 7 December instead of 8 December.
  const auto tokyo = calendarIn("Asia/Tokyo");
  // Tuesday 8 December 2026, 07:00 in Tokyo.
  DemoData::seed(*store, localTime(*tokyo, 2026, 12, 8, 7, 0), *tokyo, clock);
  const Week week = weekOf(*store, *tokyo);
  // `now` is a Tuesday, so the first standup lies one day back, while e-football below keeps its
  // distance of five days from today.
  EXPECT_EQ(week.at("e-standup-0").first, "2026-12-07 08:45");
  EXPECT_EQ(week.at("e-review").first, "2026-12-08 10:00");
  EXPECT_EQ(week.at("e-football").first, "2026-12-13 10:00");
}

TEST_F(DemoSeedTest, TodayItemsAndActivity) {
  const Date now = monday();
  seedAt(now);
  const auto items = byId(store->all<TodayItem>());
  struct Row {
    const char* id;
    SourceKind source;
    const char* externalId;
    const char* title;
    const char* detail;
    const char* action;
    const char* tone;
    double ago;
  };
  // `ago` is in seconds: 2880 is 48 minutes, so 08:30 for a `now` of 09:18; 4380 gives 08:05 and
  // 10800 gives 06:18.
  const Row rows[] = {
      {"t-gh", SourceKind::github, "gh-482", "Review requested", "web #482 · Fix invoice rounding",
       "Review", "needs", 2880},
      {"t-slack", SourceKind::slack, "slack-launch", "Lena in #launch",
       "Can you sign off on the pricing copy?", "Reply", "needs", 4380},
      {"t-intercom", SourceKind::intercom, "ic-1", "Marta Kowalski", "Charged twice this month",
       "Draft ready", "agent", 10800},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    const TodayItem& t = items.at(r.id);
    EXPECT_EQ(t.source, r.source);
    EXPECT_EQ(t.externalId, r.externalId);
    EXPECT_EQ(t.title, r.title);
    EXPECT_EQ(t.detail, r.detail);
    EXPECT_EQ(t.actionLabel, r.action);
    EXPECT_EQ(t.tone, r.tone);
    EXPECT_TRUE(t.url);
    EXPECT_EQ(t.createdAt, addSeconds(now, -r.ago));
    EXPECT_FALSE(t.resolved);
    EXPECT_EQ(t.addedBy, Actor::rule("Norl"));
    EXPECT_FALSE(t.at || t.conversationId);
  }

  const auto entries = store->all<ActivityEntry>(true);  // newest first
  struct Entry {
    double ago;
    ActivityKind kind;
    const char* summary;
    std::optional<std::string> target;
  };
  // Listed by growing age to match the newest-first query, so a changed age may require moving the
  // row. A target is a kind, a colon and the id of a seeded record; "event:e-focus" is the hold on
  // Wednesday at 14:00, which the summary repeats as fixed text.
  const Entry expected[] = {
      {1500, ActivityKind::change, "Claude set 14 newsletters aside", std::nullopt},
      {1620, ActivityKind::send, "Claude answered Ines Duarte: Friday delivery confirmed",
       "conversation:c-ines"},
      {1680, ActivityKind::change, "Claude left a draft for Daniel Okafor: it commits to a price",
       "conversation:c-daniel"},
      {1800, ActivityKind::change, "Claude moved 6 conversations to Your turn", std::nullopt},
      {2760, ActivityKind::held, "Claude wanted to write to someone new, Marta Kowalski",
       std::nullopt},
      {7200, ActivityKind::change, "Claude put a Focus hold on Wednesday 14:00", "event:e-focus"},
      {7500, ActivityKind::read, "Claude started the morning sort", std::nullopt},
  };
  // Both arrays are walked with one index, so the sizes must agree before the loop starts.
  ASSERT_EQ(entries.size(), std::size(expected));
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(expected[i].summary);
    EXPECT_EQ(entries[i].date, addSeconds(now, -expected[i].ago));
    EXPECT_EQ(entries[i].activityKind, expected[i].kind);
    EXPECT_EQ(entries[i].summary, expected[i].summary);
    EXPECT_EQ(entries[i].target, expected[i].target);
    EXPECT_EQ(entries[i].actor, kAgent);
    EXPECT_FALSE(entries[i].undo || entries[i].undone || entries[i].count);
  }
}

TEST_F(DemoSeedTest, SettingsKeepTheOwnersOtherChoices) {
  // Mixes fields that seeding changes with fields it must leave alone. A seed that wrote a fresh
  // AppSettings would lose the port, the badge choice, the login and the undo time.
  store->updateSettings([](AppSettings& s) {
    s.serverPort = 5000;
    s.dockBadge = false;
    s.sources.githubEnabled = true;
    s.sources.githubLogin = "maren";
    s.rules.undoSeconds = 30;
  });
  seedAt(monday());
  const AppSettings s = store->settings();
  EXPECT_EQ(s.serverPort, 5000);
  EXPECT_FALSE(s.dockBadge);
  EXPECT_EQ(s.sources.githubLogin, "maren");
  EXPECT_EQ(s.rules.undoSeconds, 30);
  EXPECT_TRUE(s.demoMode && s.onboardingDone);
  EXPECT_TRUE(s.sources.granolaEnabled && s.sources.githubEnabled && s.sources.slackEnabled &&
              s.sources.intercomEnabled);
}

TEST_F(DemoSeedTest, SeedingAgainRefreshesTheSetWithoutASecondCopy) {
  seedAt(monday());
  // Changes two sample records as an owner might while trying the demo. The second seed writes the
  // same ids again, so these edits are expected to be gone afterwards.
  store->update<Conversation>("c-priya", [](Conversation& c) {
    c.state = ConversationState::done;
    c.archived = true;
  });
  store->update<ActivityEntry>("a-1", [](ActivityEntry& e) { e.undone = true; });
  // One day later, on Tuesday at 09:18, so the check of lastMessageAt shows that times were
  // refreshed and not just left in place.
  const Date later = addSeconds(monday(), 86400);
  seedAt(later);

  EXPECT_EQ(store->all<Account>().size(), 3u);
  EXPECT_EQ(store->all<AgentRecord>().size(), 2u);
  EXPECT_EQ(store->all<Conversation>().size(), 10u);
  EXPECT_EQ(store->all<Message>().size(), 12u);
  EXPECT_EQ(store->all<Draft>().size(), 2u);
  EXPECT_EQ(store->all<ContextChip>().size(), 4u);
  EXPECT_EQ(store->all<CalendarInfo>().size(), 5u);
  // Still 17 although the dates have moved: event ids don't contain a date, so the records are
  // replaced and no second week is added.
  EXPECT_EQ(store->all<Event>().size(), 17u);
  EXPECT_EQ(store->all<TodayItem>().size(), 3u);
  EXPECT_EQ(store->all<ActivityEntry>().size(), 7u);
  const Conversation priya = *store->get<Conversation>("c-priya");
  EXPECT_EQ(priya.state, ConversationState::needsYou);
  EXPECT_FALSE(priya.archived);
  EXPECT_EQ(priya.lastMessageAt, addSeconds(later, -6 * 60.0));
  EXPECT_FALSE(store->get<ActivityEntry>("a-1")->undone);
}

TEST_F(DemoSeedTest, AFailedBatchStopsSeedingAndLeavesTheRestAlone) {
  const fs::path file = dir / "fail.sqlite";
  // The trigger is installed through a second connection that opens the database by path, so this
  // test needs a store in a file. The store comes first, because the trigger needs its `docs`
  // table to exist.
  store = std::make_unique<NorlStore>(file.string(), queue);
  store->updateSettings([](AppSettings& s) { s.serverPort = 4999; });
  RawDb raw(file);
  // RAISE(ABORT) makes SQLite reject the insert with this text. The condition on the kind lets the
  // other records through, so seeding fails exactly when it reaches the events.
  raw.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON docs WHEN NEW.kind = 'event' "
      "BEGIN SELECT RAISE(ABORT, 'no events today'); END;");
  try {
    seedAt(monday());
    // Reached only when seedAt did not throw. Without it the test would go on as if the failure
    // had happened.
    FAIL() << "seeding went through";
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "SQLite: no events today");
  }
  // These seven kinds are written before the events, and their batches stay in place after the
  // failure: seeding is not one transaction that is rolled back as a whole.
  EXPECT_EQ(store->all<Account>().size(), 3u);
  EXPECT_EQ(store->all<AgentRecord>().size(), 2u);
  EXPECT_EQ(store->all<Conversation>().size(), 10u);
  EXPECT_EQ(store->all<Message>().size(), 12u);
  EXPECT_EQ(store->all<Draft>().size(), 2u);
  EXPECT_EQ(store->all<ContextChip>().size(), 4u);
  EXPECT_EQ(store->all<CalendarInfo>().size(), 5u);
  // The rejected kind and those that come after it are absent. Moving a kind to another place in
  // the seeding order means moving its check between these two groups.
  EXPECT_TRUE(store->all<Event>().empty());
  EXPECT_TRUE(store->all<TodayItem>().empty());
  EXPECT_TRUE(store->all<ActivityEntry>().empty());
  const AppSettings s = store->settings();
  // The settings change comes after the records, so a failed seed doesn't switch the app into demo
  // mode, and the owner's port survives.
  EXPECT_FALSE(s.demoMode);
  EXPECT_FALSE(s.sources.githubEnabled);
  EXPECT_EQ(s.serverPort, 4999);
}

TEST_F(DemoSeedTest, SampleInstructionsAreTheDefaultPlusHouseRules) {
  EXPECT_EQ(DemoData::sampleInstructions(),
            std::string(InstructionsFile::defaultText) +
                "\n## My rules\n\n- Investors and customers first.\n- Newsletters are set "
                "aside.\n- No meetings before 9:00.\n- Sign as MK.\n");
  const std::string text = DemoData::sampleInstructions();
  // Counts code points by skipping UTF-8 continuation bytes, which have the form 10xxxxxx. For
  // "é", stored as C3 A9, the first byte counts and the second does not, giving one.
  const auto characters = std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  // The total includes InstructionsFile::defaultText, so a change in the length of the default
  // text needs a new number here as well.
  EXPECT_EQ(characters, 1088);
}

// ---- The owner's instructions file ----

TEST_F(DemoSeedTest, AStoreOutsideTheDataFolderNeverWritesTheOwnersFile) {
  // In memory, and a file store in a temporary folder as a demo launch makes.
  seedAt(monday());
  EXPECT_FALSE(fs::exists(instructionsFile()));
  EXPECT_FALSE(DemoData::isOwnersStore(*store));

  // An ofstream does not create folders, so without this the write below would fail silently.
  fs::create_directories(instructionsFile().parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next call reads it. Binary mode keeps newlines as written.
  std::ofstream(instructionsFile(), std::ios::binary) << "my own rules\n";
  const fs::path tempStore = dir / "demo-launch" / "norl.sqlite";
  fs::create_directories(tempStore.parent_path());
  NorlStore demoStore(tempStore.string(), queue);
  EXPECT_FALSE(DemoData::isOwnersStore(demoStore));
  // The sample text is returned even for a store that is not the owner's, so a caller can use it
  // without a file being written. The plain seed below must leave the file alone too.
  EXPECT_EQ(DemoData::seedKeepingInstructions(demoStore, monday(), *ny, clock),
            DemoData::sampleInstructions());
  DemoData::seed(demoStore, monday(), *ny, clock);
  EXPECT_EQ(fileBytes(instructionsFile()), "my own rules\n");
  EXPECT_EQ(demoStore.all<Conversation>().size(), 10u);
}

TEST_F(DemoSeedTest, SeedingTheOwnersStoreWritesTheSampleInstructions) {
  auto owners = openOwnersStore();
  EXPECT_TRUE(DemoData::isOwnersStore(*owners));
  DemoData::seed(*owners, monday(), *ny, clock);
  // In the owner's store a plain seed does write the file. Keeping the owner's text is the task of
  // seedKeepingInstructions.
  EXPECT_EQ(fileBytes(instructionsFile()), DemoData::sampleInstructions());
}

TEST_F(DemoSeedTest, SeedKeepingInstructionsPutsTheOwnersBytesBack) {
  auto owners = openOwnersStore();
  struct Case {
    const char* name;
    std::optional<std::string> before;
  };
  // A missing file and an empty one are different states, so the first case must end with no file
  // and the second with a file of zero bytes. The bytes FF and FE never occur in valid UTF-8, so
  // they show that the content is handled as raw bytes.
  const Case cases[] = {
      {"no file", std::nullopt},
      {"empty file", std::string()},
      {"owner's text", std::string("# Mine\n\n- Be brief.\n")},
      {"not UTF-8", std::string("rules \xff\xfe kept as bytes\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The cases share one store and one path, so the file left by the previous case has to go
    // first. The error code overload reports a problem without throwing.
    fs::remove(instructionsFile(), ec);
    if (c.before) std::ofstream(instructionsFile(), std::ios::binary) << *c.before;
    EXPECT_EQ(DemoData::seedKeepingInstructions(*owners, monday(), *ny, clock),
              DemoData::sampleInstructions());
    // `before` is an optional, so this one comparison covers both the restored bytes and the
    // absence of a file.
    EXPECT_EQ(fileBytes(instructionsFile()), c.before);
  }
}

TEST_F(DemoSeedTest, SeedKeepingInstructionsLeavesTheFileWhenSeedingFails) {
  auto owners = openOwnersStore();
  std::ofstream(instructionsFile(), std::ios::binary) << "mine\n";
  // Opens the same database as the owner's store by building its path from the default folder and
  // file name.
  RawDb raw(NorlStore::defaultDirectory() / std::string(NorlStore::defaultFileName));
  // Refuses the activity entries instead of the events, so the conversations and the other kinds
  // written earlier go through before the error.
  raw.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON docs WHEN NEW.kind = 'activity' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_THROW(DemoData::seedKeepingInstructions(*owners, monday(), *ny, clock), StoreError);
  // The exception must reach the caller, and the owner's text must be in the file afterwards all
  // the same.
  EXPECT_EQ(fileBytes(instructionsFile()), "mine\n");
}

TEST_F(DemoSeedTest, ALinkedInstructionsFileIsNeverReplaced) {
  auto owners = openOwnersStore();
  const fs::path target = dir / "dotfiles-instructions.md";
  std::ofstream(target, std::ios::binary) << "linked rules\n";
  // The instructions path is a link to a file kept elsewhere, as people do with a folder of shared
  // configuration.
  fs::create_symlink(target, instructionsFile());
  EXPECT_EQ(DemoData::seedKeepingInstructions(*owners, monday(), *ny, clock),
            DemoData::sampleInstructions());
  // Two things could go wrong: renaming a new file over the path would turn the link into a
  // regular file, and writing through it would change the target. This line covers the first, the
  // next one the second.
  EXPECT_TRUE(fs::is_symlink(instructionsFile()));
  EXPECT_EQ(fileBytes(target), "linked rules\n");
  // Leaving the linked file alone must not stop the records from being seeded.
  EXPECT_EQ(owners->all<Conversation>().size(), 10u);
}

}  // namespace
}  // namespace norl::demo_test
