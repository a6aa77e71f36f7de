/*
 * Runs SlackSource polls against a local HTTP service that plays Slack's Web API, then checks the
 * rows, stored bookkeeping, log lines and request counts they leave. The default handlers build
 * their answers from the fixture's conversations and search matches at the moment of the request,
 * so a test edits those between polls to act out what happens in Slack. Registering a handler
 * again for a path replaces the default. Polls within one test share the store and the per-minute
 * call limits, so their order and the clock steps between them decide the results.
 */
#include <gtest/gtest.h>

#include "core/util/Log.h"
#include "core/util/Text.h"
#include "sources/SourceState.h"
#include "sources/SourceText.h"
#include "sources/slack/SlackBed.h"

namespace norl {
namespace {

using test::FakeHttpService;
using Answer = FakeHttpService::Answer;
using Request = FakeHttpService::Request;

// A small Slack workspace: direct conversations with unread counts and newest messages, users,
// and mentions found by search.messages.
class SlackPollTest : public ::testing::Test {
 protected:
  // One conversation, from which the handlers build the listing, info and history answers. It
  // holds just the newest message, because that is all the fake history returns.
  struct Channel {
    std::string id;
    int unread = 0;
    std::string newestTs;
    std::string newestText;
    std::string author = "U2";
    bool group = false;
    // An empty priority or updated leaves its key out of the listing altogether, so the poll meets
    // both forms of entry.
    std::optional<double> priority;
    std::string name;
    std::optional<double> updated;

    // The parameters share the members' names, so the initialisers move from the parameters.
    // Having this constructor means the brace lists in the tests go through it. It takes no value
    // for updated, which a test assigns afterwards.
    Channel(std::string id, int unread, std::string ts, std::string text, std::string author,
            bool group = false, std::optional<double> priority = std::nullopt,
            std::string name = "")
        : id(std::move(id)),
          unread(unread),
          newestTs(std::move(ts)),
          newestText(std::move(text)),
          author(std::move(author)),
          group(group),
          priority(priority),
          name(std::move(name)) {}
  };

  // The user id given by auth.test, UME, is the one that match() mentions in its text. The
  // handlers capture this and run on the service's thread while the test waits in poll(), so the
  // fixture's data is changed between polls and not during one.
  void SetUp() override {
    bed.credentials->setToken("xoxp-1", SourceKind::slack);
    bed.store.updateSettings([](AppSettings& s) { s.sources.slackEnabled = true; });
    bed.answer("auth.test", R"({"ok":true,"user_id":"UME","team_id":"T1"})");
    bed.answer("conversations.replies", R"({"ok":true,"messages":[]})");
    bed.service.route("/api/users.conversations", [this](const Request&) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& c : channels) {
        nlohmann::json entry = {{"id", c.id}, {"is_mpim", c.group}};
        // Only a direct conversation names its other person in the listing. A group's row takes
        // its author from the newest message instead.
        if (!c.group) entry["user"] = c.author;
        if (c.priority) entry["priority"] = *c.priority;
        if (c.updated) entry["updated"] = *c.updated;
        list.push_back(entry);
      }
      return Answer::json(nlohmann::json{{"ok", true}, {"channels", list}}.dump());
    });
    bed.service.route("/api/conversations.info", [this](const Request& r) {
      const Channel& c = channel(*r.query("channel"));
      // Recording each id here lets the tests check both how many conversations a pass asked about
      // and in which order.
      asked.push_back(c.id);
      return Answer::json(nlohmann::json{
          {"ok", true},
          {"channel",
           {{"id", c.id},
            {"unread_count_display", c.unread},
            {"name", c.name},
            {"is_mpim", c.group},
            {"latest", {{"ts", c.newestTs}, {"user", c.author}, {"text", c.newestText}}}}}}
                              .dump());
    });
    bed.service.route("/api/conversations.history", [this](const Request& r) {
      const Channel& c = channel(*r.query("channel"));
      return Answer::json(nlohmann::json{
          {"ok", true},
          {"messages", {{{"ts", c.newestTs}, {"text", c.newestText}, {"user", c.author}}}}}
                              .dump());
    });
    // The timestamp goes into the link with its dot, so G1's newest message gives an address
    // ending in /p1714557100.5.
    bed.service.route("/api/chat.getPermalink", [](const Request& r) {
      return Answer::json(
          nlohmann::json{{"ok", true},
                         {"permalink", "https://acme.slack.com/archives/" + *r.query("channel") +
                                           "/p" + *r.query("message_ts")}}
              .dump());
    });
    bed.service.route("/api/users.info", [](const Request& r) {
      const std::string id = *r.query("user");
      const std::string name = id == "U2" ? "Ann" : id == "U3" ? "Ben" : "Cy";
      return Answer::json(
          nlohmann::json{{"ok", true}, {"user", {{"profile", {{"display_name", name}}}}}}.dump());
    });
    bed.service.route("/api/search.messages", [this](const Request&) {
      return Answer::json(
          nlohmann::json{{"ok", true}, {"messages", {{"matches", matches}}}}.dump());
    });
  }

  // Returns a reference into channels so that a test can edit the conversation in place; adding to
  // the vector may invalidate it. The handlers call this too, and an exception there would leave
  // the service's thread uncaught and end the program, so every id they are asked about must be
  // listed.
  Channel& channel(const std::string& id) {
    for (auto& c : channels)
      if (c.id == id) return c;
    throw std::runtime_error("no channel " + id);
  }
  // A search.messages match mentioning the owner, `age` seconds old.
  static nlohmann::json match(const std::string& channel, double age, const std::string& user,
                              const std::string& text = "hi <@UME>") {
    // Ages count back from 1714557600, the time at which MarkDoneRecordsTheResolution expects its
    // resolution to be stamped. An age of 60 gives 1714557540. Expected row ids are built with the
    // same decimal() call, so they match whatever form it writes.
    const double ts = 1714557600 - age;
    return {{"channel", {{"id", channel}, {"name", "general"}}},
            {"user", user},
            {"ts", SourceText::decimal(ts)},
            {"text", text},
            {"permalink", "https://acme.slack.com/archives/" + channel + "/p1"}};
  }

  // The result is the number of seconds to wait before the next poll: 60 in normal running, 3600
  // while Slack is switched off, and possibly longer than 60 after a rate limit.
  double poll() { return slack.poll(bed.store, {}); }
  // Resolved rows are included here, which is why open() filters them out. Keys have the form
  // im:D1 for a direct conversation, mpim:G1 for a group and C1:timestamp for a mention.
  std::map<std::string, TodayItem> items() {
    return TodayItemSync::existing(SourceKind::slack, bed.store);
  }
  std::set<std::string> open() {
    std::set<std::string> out;
    for (const auto& [id, item] : items())
      if (!item.resolved) out.insert(id);
    return out;
  }
  // One second over the minute, so that calls made in the previous pass no longer count against
  // the per-minute limits.
  void nextMinute() { bed.monotonic.advance(61); }

  // Must stay above slack, which is built from it: members are initialised in the order they are
  // declared and destroyed in reverse.
  test::SlackBed bed;
  SlackSource slack = bed.source();
  std::vector<Channel> channels;
  nlohmann::json matches = nlohmann::json::array();
  std::vector<std::string> asked;  // conversations.info, in order
};

// The token is removed as well, so the switch has to be looked at before the credentials. A
// missing token with Slack switched on throws, as ARefusedListingNeedsSignInAndSwitchesSlackOff
// shows.
TEST_F(SlackPollTest, SwitchedOffPollsNothing) {
  bed.store.updateSettings([](AppSettings& s) { s.sources.slackEnabled = false; });
  bed.credentials->deleteToken(SourceKind::slack);
  EXPECT_EQ(poll(), 3600);
  EXPECT_TRUE(bed.service.requests().empty());
}

TEST_F(SlackPollTest, UnreadDirectMessagesBecomeItemsAndStayCheapWhileUnchanged) {
  channels = {
      {"D1", 2, "1714557000.000100", "line one\nline two", "U2"},
      {"G1", 1, "1714557100.5", "<@U2> see <#C1|general>", "U3", true, 0.9, "mpdm-ann--ben-1"},
      {"D2", 0, "1.0", "read", "U3"}};
  // setValue takes the value first and the key second. D2 has nothing unread, so this leftover
  // entry must be gone after the poll.
  bed.store.setValue("1", "slack.unreadSeen.D2");
  EXPECT_EQ(poll(), 60);

  const auto settings = bed.store.settings().sources;
  EXPECT_EQ(settings.slackUserId, "UME");
  EXPECT_EQ(settings.slackTeamId, "T1");
  // The group has the higher priority, so it is read first and takes the minute's history call.
  auto all = items();
  // Two rows from three conversations, because D2 has no unread messages.
  ASSERT_EQ(all.size(), 2u);
  const TodayItem& group = all.at("mpim:G1");
  EXPECT_EQ(group.title, "Ben in a group");
  // The user reference is looked up through users.info and becomes @Ann, while the channel
  // reference already carries its label and needs no lookup.
  EXPECT_EQ(group.detail, "@Ann see #general");
  EXPECT_EQ(group.url, "https://acme.slack.com/archives/G1/p1714557100.5");
  EXPECT_EQ(toSeconds(group.createdAt), 1714557100.5);
  const TodayItem& direct = all.at("im:D1");
  EXPECT_EQ(direct.title, "Ann");
  // With the history call spent on G1, D1 still gets a row: a general text in place of the
  // message, and a link put together from the channel and team ids without asking for a permalink.
  EXPECT_EQ(direct.detail, "New message from Ann");
  EXPECT_EQ(direct.actionLabel, "Reply");
  EXPECT_EQ(direct.url, "https://slack.com/app_redirect?channel=D1&team=T1");
  // What the row shows is remembered by the newest message's timestamp.
  EXPECT_EQ(bed.store.value("slack.unreadSeen.G1"), "1714557100.5");
  // D1's text was not read, so nothing is remembered for it. An entry here would make the next
  // pass treat the row as up to date and leave the general text standing.
  EXPECT_EQ(bed.store.value("slack.unreadSeen.D1"), std::nullopt);
  EXPECT_EQ(bed.store.value("slack.unreadSeen.D2"), std::nullopt);
  EXPECT_EQ(bed.store.value("slack.linkTs.mpim:G1"), "1714557100.5");

  // A minute later D1 is read; G1 is unchanged and costs no history, permalink or name.
  nextMinute();
  // The user and team ids are in the settings by now, so the second pass has to do without a
  // working auth.test.
  bed.service.route("/api/auth.test", [](const Request&) { return Answer::withStatus(500); });
  poll();
  // The counts run from the start of the test: one call for G1 in the first pass and one for D1 in
  // the second.
  EXPECT_EQ(bed.calls("conversations.history"), 2u);
  EXPECT_EQ(bed.calls("chat.getPermalink"), 2u);
  // Only the first line of a message with several lines reaches the row.
  EXPECT_EQ(items().at("im:D1").detail, "line one");
  EXPECT_EQ(items().at("mpim:G1").title, "Ben in a group");

  // D1 read elsewhere: its entry goes and its item is resolved.
  channel("D1").unread = 0;
  nextMinute();
  poll();
  EXPECT_EQ(open(), std::set<std::string>{"mpim:G1"});
  EXPECT_EQ(bed.store.value("slack.unreadSeen.D1"), std::nullopt);
  EXPECT_TRUE(bed.store.value("sources.resolvedAt.slack.im:D1").has_value());
}

// The priorities 0.9 and 0.1 put D1 ahead of D2, so the failure arrives when the pass already has
// something to write. Rows and bookkeeping must be written together at the end: a remembered
// timestamp without its row would hide the message from later passes.
TEST_F(SlackPollTest, AFailedPassWritesNoItemsAndNoBookkeeping) {
  channels = {{"D1", 1, "1714557000.1", "first", "U2", false, 0.9},
              {"D2", 1, "1714557000.2", "second", "U3", false, 0.1}};
  // D1 is read; then conversations.info fails for D2.
  bed.service.route("/api/conversations.info", [this](const Request& r) {
    if (*r.query("channel") == "D2")
      return Answer::json(R"({"ok":false,"error":"internal_error"})");
    return Answer::json(R"({"ok":true,"channel":{"id":"D1","unread_count_display":1}})");
  });
  EXPECT_THROW(poll(), SlackAPIError);
  EXPECT_TRUE(items().empty());
  // Nothing claims D1's message is shown, so the next pass reads it again.
  EXPECT_EQ(bed.store.value("slack.unreadSeen.D1"), std::nullopt);
  EXPECT_EQ(bed.store.value("slack.linkTs.im:D1"), std::nullopt);
  // An internal error on Slack's side leaves the source switched on, unlike the refused listing in
  // the next test.
  EXPECT_TRUE(bed.store.settings().sources.slackEnabled);
}

TEST_F(SlackPollTest, ARefusedListingNeedsSignInAndSwitchesSlackOff) {
  bed.service.route("/api/users.conversations", [](const Request&) {
    return Answer::json(R"({"ok":false,"error":"missing_scope"})");
  });
  LogCapture log;
  // Caught by hand because the code and the message are both checked; ADD_FAILURE covers the case
  // where nothing is thrown.
  try {
    poll();
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), ProviderError::Case::needsSignIn);
    EXPECT_EQ(e.message(),
              "Slack refused to list your direct messages. Check the app has im:read, im:history, "
              "mpim:read, channels:read, groups:read, users:read, search:read, reinstall it, and "
              "connect again.");
  }
  EXPECT_TRUE(
      log.contains("slack direct messages refused: Slack users.conversations failed: "
                   "missing_scope"));
  EXPECT_FALSE(bed.store.settings().sources.slackEnabled);
  EXPECT_TRUE(SourceState::needsSignIn(SourceKind::slack, bed.store));
  EXPECT_TRUE(items().empty());

  // The refusal switched Slack off, and a poll in that state returns without throwing. It has to
  // be on again for the missing token to be noticed and recorded as the new reason.
  bed.store.updateSettings([](AppSettings& s) { s.sources.slackEnabled = true; });
  bed.credentials->deleteToken(SourceKind::slack);
  EXPECT_THROW(poll(), ProviderError);
  EXPECT_EQ(SourceState::signInReason(SourceKind::slack, bed.store),
            "No Slack token in the Keychain");
}

// Each page offers 13 plain conversations, one with priority and one whose user is deleted. Five
// pages give 70 usable ones, of which 50 are asked about: the 5 with priority, then 45 plain ones,
// being 39 from the first three pages and D400 to D405 from the fourth.
TEST_F(SlackPollTest, ListingPagesAreCappedAndChannelsTakenByPriority) {
  int pages = 0;
  bed.service.route("/api/users.conversations", [&](const Request& r) {
    ++pages;
    EXPECT_EQ(r.query("types"), "im");
    // The first request carries no cursor and each later one does. Every answer promises another
    // page, so nothing but the poll's own cap ends the listing.
    EXPECT_EQ(r.query("cursor").has_value(), pages > 1);
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < 13; ++i) list.push_back({{"id", "D" + std::to_string(pages * 100 + i)}});
    list.push_back({{"id", "DX" + std::to_string(pages)}, {"priority", 0.5}});
    // The deleted users carry the highest priority here, so they would be first in the asked list
    // if they were not skipped.
    list.push_back(
        {{"id", "DGONE" + std::to_string(pages)}, {"is_user_deleted", true}, {"priority", 1}});
    return Answer::json(nlohmann::json{
        {"ok", true}, {"channels", list}, {"response_metadata", {{"next_cursor", "more"}}}}
                            .dump());
  });
  bed.service.route("/api/conversations.info", [&](const Request& r) {
    asked.push_back(*r.query("channel"));
    return Answer::json(nlohmann::json{{"ok", true}, {"channel", {{"id", asked.back()}}}}.dump());
  });
  // With group messages off, the listing asks for the type im alone, as the handler above expects.
  // Mentions are off so that no search takes part.
  bed.store.updateSettings([](AppSettings& s) {
    s.sources.slackGroupMessages = false;
    s.sources.slackMentions = false;
  });
  poll();
  EXPECT_EQ(pages, 5);
  // Slack allows conversations.info 50 times a minute.
  ASSERT_EQ(asked.size(), 50u);
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 6),
            (std::vector<std::string>{"DX1", "DX2", "DX3", "DX4", "DX5", "D100"}));
  EXPECT_EQ(asked.back(), "D405");
}

TEST_F(SlackPollTest, HundredsOfDirectConversationsStayInsideSlacksLimits) {
  bed.store.updateSettings([](AppSettings& s) { s.sources.slackMentions = false; });
  // The ids run from D100 to D179, so index 77 is D177. Unread conversations at the end lie beyond
  // the first pass's fifty, which reaches only D149.
  for (int i = 0; i < 80; ++i) {
    const std::string id = "D" + std::to_string(100 + i);
    channels.emplace_back(id, 0, "1714557000.1", "old", "U2");
  }
  // The three unread ones are listed last.
  for (const int i : {77, 78, 79}) {
    channels[i].unread = 1;
    channels[i].newestTs = "1714557000." + std::to_string(i);
    channels[i].newestText = "hello " + std::to_string(i);
  }
  ASSERT_NO_THROW(poll());
  EXPECT_EQ(asked.size(), 50u);
  // The next pass asks first about the thirty not asked yet.
  nextMinute();
  asked.clear();
  ASSERT_NO_THROW(poll());
  ASSERT_EQ(asked.size(), 50u);
  // The second pass starts at D150, and its first thirty questions, indexes 0 to 29, end at D179.
  // The other twenty go to conversations asked about before.
  EXPECT_EQ(asked[0], "D150");
  EXPECT_EQ(asked[29], "D179");
  // All three rows appear in the pass that finds them, although a minute's single history call can
  // fill in the text of only one. The passes below supply the others.
  EXPECT_EQ(open(), (std::set<std::string>{"im:D177", "im:D178", "im:D179"}));
  // Rows of conversations this pass does not reach are kept, and each is read in turn.
  for (int pass = 0; pass < 3; ++pass) {
    nextMinute();
    ASSERT_NO_THROW(poll());
  }
  EXPECT_EQ(open(), (std::set<std::string>{"im:D177", "im:D178", "im:D179"}));
  EXPECT_EQ(items().at("im:D178").detail, "hello 78");
  EXPECT_EQ(items().at("im:D179").detail, "hello 79");
  EXPECT_EQ(bed.limited, 0u);

  // A conversation whose listing changed goes first.
  channels[5].updated = 1714557500;
  nextMinute();
  asked.clear();
  poll();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), "D105");
}

// Passes a minute apart, as the engine runs them: each asks conversations.info its fifty, so
// 1,000 direct conversations are all asked about in twenty passes, inside Slack's limits.
TEST_F(SlackPollTest, EveryPassAsksItsShareOfAThousandDirectConversations) {
  bed.store.updateSettings([](AppSettings& s) { s.sources.slackMentions = false; });
  for (int i = 0; i < 1000; ++i)
    channels.emplace_back("D" + std::to_string(1000 + i), 0, "1714557000.1", "old", "U2");
  std::vector<size_t> perPass;
  for (int pass = 0; pass < 20; ++pass) {
    const size_t before = asked.size();
    ASSERT_NO_THROW(poll());
    perPass.push_back(asked.size() - before);
    // Steps by exactly the source's own interval, where nextMinute() would add a second, so the
    // limits must hold without any slack between passes.
    bed.monotonic.advance(SlackSource::interval);
  }
  EXPECT_EQ(perPass, std::vector<size_t>(20, SlackRateBudget::kInfoCalls));
  // Twenty passes of fifty make 1,000 questions, so 1,000 distinct ids also prove that no
  // conversation was asked about twice.
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), 1000u);
  EXPECT_EQ(bed.limited, 0u);
}

// Names reach rows cleaned and cut as details are: an override that reorders the row goes, a
// name of zero-width characters alone gives way to the id, and a 5,000-character name is cut.
TEST_F(SlackPollTest, NamesAreCleanedAndBounded) {
  const std::string longName(5000, 'x');
  const std::map<std::string, std::string> names = {
      {"U5", "\u202Eevil Bob"}, {"U6", "\u200B\u200C\u200D"}, {"U7", longName}};
  // names.at throws for an unknown user, and U8 is left out of the map on purpose: its name has to
  // come from the store.
  bed.service.route("/api/users.info", [&](const Request& r) {
    return Answer::json(nlohmann::json{
        {"ok", true}, {"user", {{"profile", {{"display_name", names.at(*r.query("user"))}}}}}}
                            .dump());
  });
  bed.store.setValue("\u2067Kept\u2069 \u200B", "slack.user.U8");  // stored raw by an older version
  // The conversation id is D followed by the user id, which gives row ids such as im:DU5.
  for (const std::string user : {"U5", "U6", "U7", "U8"})
    channels.emplace_back("D" + user, 1, "1714557000.1", "hello", user);
  poll();
  const auto rows = items();
  EXPECT_EQ(rows.at("im:DU5").title, "evil Bob");
  EXPECT_EQ(rows.at("im:DU6").title, "U6");
  // The limit counts graphemes and not bytes, and the closing ellipsis is part of the count.
  EXPECT_EQ(text::graphemeCount(rows.at("im:DU7").title), SlackSource::nameLimit);
  EXPECT_TRUE(rows.at("im:DU7").title.ends_with("\u2026"));
  EXPECT_EQ(rows.at("im:DU8").title, "Kept");
  // The row's detail is measured in bytes, allowing four for each unit of the limit, the most that
  // one code point takes in UTF-8.
  for (const auto& [id, row] : rows)
    EXPECT_LE(row.detail.size(), 4 * SlackSource::detailLimit) << id;
  // The cleaned form is what gets stored. U8 shows that a stored name is cleaned again when it is
  // used.
  EXPECT_EQ(bed.store.value("slack.user.U5"), "evil Bob");
}

TEST_F(SlackPollTest, APassKeepsWhatItBuiltWhenSlackSaysWait) {
  bed.store.updateSettings([](AppSettings& s) { s.sources.slackUserId = "UME"; });
  channels = {{"D1", 1, "1714557000.1", "first", "U2", false, 0.9},
              {"D2", 1, "1714557000.2", "second", "U3", false, 0.8},
              {"D3", 0, "1714557000.3", "read", "U3", false, 0.1},
              {"D4", 1, "1714557000.4", "fourth", "U3", false, 0.0}};
  matches = {match("C1", 60, "U2")};
  poll();
  // D1, D2, D4 and the mention; D3 has nothing unread. D1 has the highest priority and took the
  // history call, which leaves D2 with the general text.
  ASSERT_EQ(open().size(), 4u);
  ASSERT_EQ(items().at("im:D2").detail, "New message from Ben");
  // Another program spent most of the minute's conversations.info and all of the search: D2,
  // still unread, is read first; then Slack says wait.
  nextMinute();
  {
    std::lock_guard lock(bed.limitMutex);
    // Two conversations.info calls are let through, enough to reach D2 but not all four
    // conversations. The limits change under their mutex, and the block releases it before poll()
    // sends requests.
    bed.perMinute["conversations.info"] = 2;
    bed.perMinute["search.messages"] = 0;
  }
  LogCapture log;
  double wait = 0;
  ASSERT_NO_THROW(wait = poll());
  // The pass reports the pause through its return value instead of throwing, and asks for at least
  // a full minute.
  EXPECT_GE(wait, 60);
  EXPECT_GT(bed.limited, 0u);
  EXPECT_TRUE(log.contains("slack direct messages paused"));
  EXPECT_TRUE(log.contains("slack mentions skipped"));
  // D2's text was read before the pause and is kept. The rows the pass did not get to, D4 and the
  // mention among them, stay open: not being reached must not be taken for being read.
  EXPECT_EQ(items().at("im:D2").detail, "second");
  EXPECT_EQ(items().at("im:D1").detail, "first");
  EXPECT_EQ(open().size(), 4u);
}

TEST_F(SlackPollTest, ARowFollowsItsConversationNotItsUnreadCount) {
  channels = {{"D1", 1, "1714557000.1", "first", "U2"}};
  poll();
  ASSERT_EQ(items().at("im:D1").detail, "first");
  // The owner read it on the phone and resolved the row; the sender wrote again: still 1 unread.
  TodayItem row = items().at("im:D1");
  // The stored row and the note of when it was resolved are both written, as when the owner
  // finishes a row. The unread count stays at 1, so only the newer timestamp can tell the poll
  // that there is something new, and it has to reopen the row.
  row.resolved = true;
  bed.store.save(row);
  TodayItemSync::noteResolved(row, bed.store, bed.clock.now());
  channel("D1").newestTs = "1714557700.5";
  channel("D1").newestText = "second";
  nextMinute();
  poll();
  EXPECT_EQ(items().at("im:D1").detail, "second");
  EXPECT_EQ(open(), std::set<std::string>{"im:D1"});
  // Unchanged, it costs no history.
  nextMinute();
  // The count is taken before the poll so that the comparison covers this pass alone.
  const size_t histories = bed.calls("conversations.history");
  poll();
  EXPECT_EQ(bed.calls("conversations.history"), histories);
}

TEST_F(SlackPollTest, AMentionInAGroupConversationIsLeftToItsRow) {
  bed.store.updateSettings([](AppSettings& s) { s.sources.slackUserId = "UME"; });
  channels = {{"G1", 1, "1714557000.1", "hi <@UME>", "U2", true, 0.5, "mpdm-ada--bo--me-1"}};
  auto group = match("G1", 60, "U2");
  // Replaces the whole channel object that match() made, adding the is_mpim mark. The same message
  // is then both G1's unread message and a search hit, and it must give one row, not two.
  group["channel"] = {{"id", "G1"}, {"name", "mpdm-ada--bo--me-1"}, {"is_mpim", true}};
  matches = {group, match("C1", 60, "U2")};
  poll();
  EXPECT_EQ(open(),
            (std::set<std::string>{"mpim:G1", "C1:" + SourceText::decimal(1714557600 - 60)}));
}

TEST_F(SlackPollTest, MentionsWaitingForTheOwnerAreShownUntilAnswered) {
  bed.store.updateSettings([](AppSettings& s) { s.sources.slackUserId = "UME"; });
  // The window is three days, 3 × 86,400 = 259,200 seconds, with its far edge included. C4 and C5
  // lie one second apart on either side of it.
  matches = {match("C1", 60, "U2"),     match("C2", 120, "U3", "<!here> deploy?"),
             match("C3", 10, "UME"),      // the owner's own message
             match("D9", 10, "U2"),       // a direct conversation
             match("C4", 259200, "U2"),   // exactly three days old: shown
             match("C5", 259201, "U2")};  // older: not shown
  bed.service.route("/api/conversations.replies", [](const Request& r) {
    // The owner answered C2's mention in its thread, after it.
    const bool answered = *r.query("channel") == "C2";
    // The first message is the owner's own, stamped exactly at the time asked from. It must not
    // count as an answer, or C1 would be taken as answered too. C2's second message, at
    // 1714557599, comes after its mention at 1714557480.
    nlohmann::json messages = {{{"user", "UME"}, {"ts", *r.query("oldest")}}};
    if (answered) messages.push_back({{"user", "UME"}, {"ts", "1714557599"}});
    return Answer::json(nlohmann::json{{"ok", true}, {"messages", messages}}.dump());
  });
  poll();
  EXPECT_EQ(bed.store.value("slack.mentionMethod"), "search.messages");
  const std::string c1 = "C1:" + SourceText::decimal(1714557600 - 60);
  const std::string c2 = "C2:" + SourceText::decimal(1714557600 - 120);
  const std::string c4 = "C4:" + SourceText::decimal(1714557600 - 259200);
  EXPECT_EQ(open(), (std::set<std::string>{c1, c2, c4}));
  EXPECT_EQ(items().at(c1).title, "Ann in #general");
  EXPECT_EQ(items().at(c2).detail, "@here deploy?");
  EXPECT_EQ(items().at(c1).url, "https://acme.slack.com/archives/C1/p1");
  // One thread question a minute: C1 came first and was examined (not answered).
  EXPECT_EQ(bed.calls("conversations.replies"), 1u);
  EXPECT_TRUE(bed.store.value("slack.repliesChecked." + c1).has_value());

  // The next minute C2 moves up, is found answered and its item resolved.
  nextMinute();
  poll();
  EXPECT_EQ(bed.service.requests("/api/conversations.replies").back().query("channel"), "C2");
  // The finding is stored for this one mention.
  EXPECT_EQ(bed.store.value("slack.replied." + c2), "1");
  EXPECT_EQ(open(), (std::set<std::string>{c1, c4}));

  // Switching mentions off resolves the rest; no search is made.
  const size_t searches = bed.calls("search.messages");
  bed.store.updateSettings([](AppSettings& s) { s.sources.slackMentions = false; });
  // No minute passes before this poll: mention rows are resolved because of the setting and need
  // no call to Slack.
  poll();
  EXPECT_EQ(bed.calls("search.messages"), searches);
  EXPECT_TRUE(open().empty());
}

TEST_F(SlackPollTest, TheSearchFallsBackAndRemembersTheMethodThatWorks) {
  bed.store.updateSettings([](AppSettings& s) { s.sources.slackUserId = "UME"; });
  bed.service.route("/api/search.messages", [](const Request&) {
    return Answer::json(R"({"ok":false,"error":"missing_scope"})");
  });
  // The context search takes its arguments as a JSON body, with the three-day window as a plain
  // number of seconds.
  bed.service.route("/api/assistant.search.context", [](const Request& r) {
    const auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["after"], 1714557600 - 259200);
    EXPECT_EQ(body["limit"], 20);
    // The second message is marked as coming from a bot and gets no row. The first has no user id,
    // so author_name supplies the title, and its empty channel name leaves a bare # there.
    return Answer::json(R"({"ok":true,"results":{"messages":[
        {"channel_id":"C1","channel_name":"","message_ts":"1714557000.0","content":"hey",
         "author_name":"Robo"},
        {"channel_id":"C2","message_ts":"1714557000.0","is_author_bot":true}]}})");
  });
  bed.service.route("/api/conversations.replies", [](const Request&) {
    return Answer::json(R"({"ok":false,"error":"not_allowed_token_type"})");
  });
  LogCapture log;
  poll();
  EXPECT_TRUE(log.contains("slack search.messages unavailable (missing_scope), trying the other"));
  EXPECT_EQ(bed.store.value("slack.mentionMethod"), "assistant.search.context");
  EXPECT_EQ(bed.store.value("slack.repliesBlocked.C"), "not_allowed_token_type");
  const auto item = items().at("C1:1714557000.0");
  EXPECT_EQ(item.title, "Robo in #");
  EXPECT_EQ(item.url, "https://acme.slack.com/archives/C1/p1714557000.0");
  // This search returns no permalink, so one is asked for, and the timestamp stored here shows
  // which message the saved link belongs to.
  EXPECT_EQ(bed.store.value("slack.linkTs.C1:1714557000.0"), "1714557000.0");

  // Next time the context search goes first, the blocked reply check and the stored link cost
  // nothing.
  nextMinute();
  poll();
  // These totals include the first poll, which made one call of each kind, so the second poll
  // added none.
  EXPECT_EQ(bed.calls("search.messages"), 1u);
  EXPECT_EQ(bed.calls("conversations.replies"), 1u);
  EXPECT_EQ(bed.calls("chat.getPermalink"), 1u);
}

TEST_F(SlackPollTest, AMentionSearchErrorKeepsMentionItemsButStillUpdatesDirectMessages) {
  bed.store.updateSettings([](AppSettings& s) { s.sources.slackUserId = "UME"; });
  matches = {match("C1", 60, "U2")};
  channels = {{"D1", 1, "1714557000.1", "hello", "U2"}};
  poll();
  ASSERT_EQ(open().size(), 2u);

  bed.service.route("/api/search.messages", [](const Request&) {
    return Answer::json(R"({"ok":false,"error":"missing_scope"})");
  });
  bed.service.route("/api/assistant.search.context", [](const Request&) {
    return Answer::json(R"({"ok":false,"error":"feature_not_enabled"})");
  });
  // Reading D1 in the same pass shows that the two halves are separate: its row is resolved while
  // the mention row, which could not be checked, stays.
  channel("D1").unread = 0;
  LogCapture log;
  poll();
  EXPECT_TRUE(log.contains(
      "slack mentions skipped: Slack assistant.search.context failed: feature_not_enabled"));
  EXPECT_EQ(open(), std::set<std::string>{"C1:" + SourceText::decimal(1714557600 - 60)});
  // Neither method worked this time, so the one that last did is still the one remembered.
  EXPECT_EQ(bed.store.value("slack.mentionMethod"), "search.messages");

  // Offline during mentions: the pass fails and writes nothing.
  channel("D1").unread = 1;
  // An answer of ok:false only skips mentions, but an HTTP 503 ends the pass. D1 is unread again,
  // yet its row must stay resolved because nothing is written.
  bed.service.route("/api/search.messages", [](const Request&) { return Answer::withStatus(503); });
  EXPECT_THROW(poll(), ProviderError);
  EXPECT_EQ(open().size(), 1u);
}

TEST_F(SlackPollTest, MarkDoneRecordsTheResolution) {
  TodayItem item("src.slack.im:D0123", SourceKind::slack, "im:D0123", "Ann", "", std::nullopt,
                 "needs", std::nullopt, bed.at(0), Actor::rule("Slack"));
  slack.markDone(item, bed.store);
  // The resolution is only noted in the store, stamped with the bed's current time; marking a row
  // done sends Slack nothing.
  EXPECT_EQ(bed.store.value("sources.resolvedAt.slack.im:D0123"), "1714557600.0");
  EXPECT_TRUE(bed.service.requests().empty());
}

}  // namespace
}  // namespace norl
