/*
 * Runs a Slack source against the bed's scripted Web API and checks what callers get back: errors,
 * request form, remembered scopes, decoded records, readable text, user names and thread replies.
 * Most tests queue an answer, make a call, then look at the result, the requests the service
 * received or the store. Two clocks are moved separately: the monotonic one reopens the per-minute
 * call allowances, while the bed's other clock ends the waits after unknown users and rate limits.
 * The helper tests at the middle need no bed, since they call static functions or decode literal
 * bodies.
 */
#include <gtest/gtest.h>

#include "core/util/Log.h"
#include "sources/slack/SlackBed.h"
#include "sources/slack/SlackSource.h"

namespace norl {
namespace {

using test::FakeHttpService;
using Answer = FakeHttpService::Answer;

class SlackClientTest : public ::testing::Test {
 protected:
  test::SlackBed bed;
  // Must stay declared after the bed, because its initialiser calls into it; members are destroyed
  // in reverse, so the source also goes before the bed's budget and service.
  SlackSource slack = bed.source();

  // The error a call fails with, as text plus the ProviderError when it is one.
  std::string failure(std::string_view method = "users.info") {
    // The prefix lets one string show both the exception type and the message. The first matching
    // handler wins, so the rows expecting "api" also prove that SlackAPIError is not a
    // ProviderError. Any other exception escapes and fails the test.
    try {
      (void)slack.call<slack::UserInfo>(method, {{"user", "U1"}}, "xoxp-1");
    } catch (const ProviderError& e) {
      return std::string(e.code() == ProviderError::Case::rateLimited ? "rate " : "provider ") +
             e.what();
    } catch (const SlackAPIError& e) {
      return "api " + e.method() + " " + e.code();
    }
    return "ok";
  }
};

// Slack reports most refusals inside a body with ok false, so the error must come from both the
// HTTP status and the body. Callers get three kinds: a rate limit with a wait, a provider error,
// or a SlackAPIError that keeps Slack's own code.
TEST_F(SlackClientTest, AnswersMapToTheErrorsThePollActsOn) {
  struct Row {
    const char* name;
    Answer answer;
    std::string expected;
  };
  // The wait is 60 s when Retry-After is absent or is a date, 2.5 is cut to 2, and 1e300 is held
  // to 3600. A 403 counts as a rate limit only when it names a wait, and a 401 fails even if its
  // body says ok. Codes are matched by exact case: token_revoked asks for a new sign-in,
  // Token_Revoked stays a plain API error.
  const std::vector<Row> rows = {
      {"ok", Answer::json(R"({"ok":true,"user":{"name":"ann"}})"), "ok"},
      {"no error code", Answer::json(R"({"ok":false})"), "api users.info unknown_error"},
      {"ratelimited", Answer::json(R"({"ok":false,"error":"ratelimited"})"),
       "rate Rate limited, retry in 60 s"},
      {"rate_limited with wait",
       Answer::json(R"({"ok":false,"error":"rate_limited"})").header("Retry-After", "30"),
       "rate Rate limited, retry in 30 s"},
      {"429 with an unreadable body",
       Answer::withStatus(429, "<html>").header("Retry-After", "2.5"),
       "rate Rate limited, retry in 2 s"},
      {"429 with a date", Answer::withStatus(429).header("Retry-After", "Wed, 21 Oct 2015"),
       "rate Rate limited, retry in 60 s"},
      {"429 with a huge wait", Answer::withStatus(429).header("Retry-After", "1e300"),
       "rate Rate limited, retry in 3600 s"},
      {"403 without wait", Answer::withStatus(403), "provider Slack users.info failed: HTTP 403"},
      {"403 with wait", Answer::withStatus(403).header("Retry-After", "10"),
       "rate Rate limited, retry in 10 s"},
      {"401", Answer::json(R"({"ok":true})", 401),
       "provider Needs sign-in: Slack refused the credential"},
      {"500", Answer::withStatus(500), "provider Slack users.info failed: HTTP 500"},
      {"revoked", Answer::json(R"({"ok":false,"error":"token_revoked"})"),
       "provider Needs sign-in: Slack refused the token (token_revoked)"},
      {"case differs", Answer::json(R"({"ok":false,"error":"Token_Revoked"})"),
       "api users.info Token_Revoked"},
      {"missing scope", Answer::json(R"({"ok":false,"error":"missing_scope"})"),
       "api users.info missing_scope"},
      {"not JSON", Answer::json("nope"), "provider Slack users.info: unexpected response"},
      {"no ok", Answer::json(R"({"user":{}})"), "provider Slack users.info: unexpected response"},
      {"record unreadable", Answer::json(R"({"ok":true})"),
       "provider Slack users.info: unexpected response"},
  };
  for (const auto& row : rows) {
    bed.service.script(row.answer);
    EXPECT_EQ(failure(), row.expected) << row.name;
  }
}

TEST_F(SlackClientTest, RequestsCarryTheTokenQueryAndBodyAsSlackExpects) {
  bed.service.script(Answer::json(R"({"ok":true,"channels":[]})"));
  (void)slack.call<slack::IMList>(
      "users.conversations",
      {{"types", "im,mpim"}, {"limit", "200"}, {"cursor", std::nullopt}, {"q", "a+b"}}, "xoxp-1");
  bed.service.script(Answer::json(R"({"ok":true})"));
  (void)slack.post<slack::ContextSearch>("assistant.search.context", {{"query", "<@U1>"}},
                                         "xoxp-1");

  const auto get = bed.service.requests()[0];
  EXPECT_EQ(get.method, "GET");
  // The cursor without a value is left out, the other items keep the order they were given in, and
  // the plus is encoded because a bare one in a query is commonly read as a space.
  EXPECT_EQ(get.target, "/api/users.conversations?types=im,mpim&limit=200&q=a%2Bb");
  EXPECT_EQ(get.header("authorization"), "Bearer xoxp-1");
  EXPECT_EQ(get.header("content-type"), std::nullopt);
  const auto post = bed.service.requests()[1];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.path, "/api/assistant.search.context");
  EXPECT_EQ(post.header("content-type"), "application/json; charset=utf-8");
  // The mention goes out as typed: the angle brackets are not turned into HTML entities on the way
  // into the JSON body.
  EXPECT_EQ(post.body, R"({"query":"<@U1>"})");
}

TEST_F(SlackClientTest, ScopesAreRememberedFromEveryAnswerThatNamesThem) {
  bed.service.script(Answer::json(R"({"ok":true,"user":{}})").header("x-oauth-scopes", "im:read"));
  (void)failure();
  // This answer has no scope header, and that must not wipe the scopes learnt from the one before.
  bed.service.script(Answer::json(R"({"ok":true,"user":{}})"));
  (void)failure();
  EXPECT_EQ(slack.lastScopes(), "im:read");
  // Scopes are taken even from an answer that fails, so the header has to be read before the
  // status raises the error. The two spellings of the header name also show that its case does not
  // matter.
  bed.service.script(Answer::withStatus(500).header("X-OAuth-Scopes", "search:read"));
  (void)failure();
  EXPECT_EQ(slack.lastScopes(), "search:read");
}

TEST(SlackRecordsTest, RequiredFieldsAndTypesDecideWhetherAnAnswerReads) {
  SourceHTTP http(SourceKind::slack, SourceSession::shared());
  // The type travels as an empty std::type_identity argument, since a lambda's template parameter
  // cannot be named plainly at the call. Only ProviderError counts as unreadable; other exceptions
  // escape.
  const auto reads = [&]<class T>(std::type_identity<T>, const char* body) {
    try {
      (void)decodeRecord<T>(http, body, "x");
      return true;
    } catch (const ProviderError&) {
      return false;
    }
  };
  EXPECT_FALSE(reads(std::type_identity<slack::AuthTest>{}, R"({"ok":true,"user":"a"})"));
  // One channel with a field of the wrong type makes the whole list unreadable; the good D1 is not
  // returned alone.
  EXPECT_FALSE(reads(std::type_identity<slack::IMList>{},
                     R"({"channels":[{"id":"D1"},{"id":"D2","priority":"high"}]})"));
  EXPECT_TRUE(reads(std::type_identity<slack::ContextSearch>{}, R"({"ok":true})"));
  EXPECT_FALSE(reads(std::type_identity<slack::Search>{}, R"({"messages":{}})"));
  EXPECT_FALSE(reads(std::type_identity<slack::Permalink>{}, R"({"ok":true})"));
  // The ok flag is required by itself, which is why the "no ok" answer in the table above ends as
  // an unexpected response.
  EXPECT_FALSE(reads(std::type_identity<slack::Base>{}, R"({"error":"x"})"));

  const auto info = decodeRecord<slack::Info>(
      http, R"({"channel":{"id":"D1","unread_count_display":null,"is_mpim":true}})", "x");
  // An explicit null reads the same as an absent optional field, rather than as a type error.
  EXPECT_EQ(info.channel.unreadCountDisplay, std::nullopt);
  EXPECT_EQ(info.channel.isMpim, true);
  const auto list = decodeRecord<slack::IMList>(
      http, R"({"channels":[{"id":"D1","priority":0.5}],"response_metadata":{"next_cursor":""}})",
      "x");
  EXPECT_EQ(list.channels[0].priority, 0.5);
  // The cursor is lifted out of response_metadata, and an empty one stays an empty string. Code
  // that pages must therefore treat both empty and absent as the end.
  EXPECT_EQ(list.nextCursor, "");
}

TEST(SlackHelpersTest, GroupTitles) {
  // Only the exact lower-case prefix "mpdm-" marks a group name. For "mpdm-ann--ben--cy-1" the
  // prefix and the final "-1" go, and the double hyphens split the rest into ann, ben and cy. A
  // single hyphen belongs to the name, as in jean-luc; "x1" is not a number, so it stays; empty
  // pieces are skipped, and with no name left the general title is used.
  const std::vector<std::pair<std::optional<std::string>, std::string>> rows = {
      {std::nullopt, "Group message"},
      {"general", "Group message"},
      {"MPDM-ann--ben-1", "Group message"},
      {"mpdm-ann--ben--cy-1", "Group with ann, ben, cy"},
      {"mpdm-jean-luc--ben-1", "Group with jean-luc, ben"},
      {"mpdm-ann", "Group with ann"},
      {"mpdm-ann--ben-x1", "Group with ann, ben-x1"},
      {"mpdm-ann--ben-", "Group with ann, ben"},
      {"mpdm-", "Group message"},
      {"mpdm--1", "Group message"},
      {"mpdm-ann----ben-2", "Group with ann, ben"},
      {"mpdm-ann--ben-\u0663", "Group with ann, ben"},  // an Arabic-Indic digit is a number too
  };
  for (const auto& [name, title] : rows)
    EXPECT_EQ(SlackSource::groupTitle(name), title) << name.value_or("(absent)");
}

TEST(SlackHelpersTest, LinksThreadsAndScopes) {
  EXPECT_EQ(SlackSource::openLink("D0123", "T0456"),
            "https://slack.com/app_redirect?channel=D0123&team=T0456");
  EXPECT_EQ(SlackSource::openLink("D0123", std::nullopt),
            "https://slack.com/app_redirect?channel=D0123");
  // An empty team id is still written out, unlike an absent one, so callers must pass nullopt to
  // leave the parameter off.
  EXPECT_EQ(SlackSource::openLink("D0123", ""),
            "https://slack.com/app_redirect?channel=D0123&team=");

  const std::string base = "https://x.slack.com/archives/C1/p1";
  EXPECT_EQ(SlackSource::threadTs(base + "?thread_ts=1.2&cid=C1"), "1.2");
  EXPECT_EQ(SlackSource::threadTs(base), std::nullopt);
  EXPECT_EQ(SlackSource::threadTs(base + "?cid=C1"), std::nullopt);
  // An equals sign with nothing after it gives an empty string, while the bare name gives nothing.
  // The parameter name is matched by exact case, and the first of two values wins.
  EXPECT_EQ(SlackSource::threadTs(base + "?thread_ts="), "");
  EXPECT_EQ(SlackSource::threadTs(base + "?thread_ts"), std::nullopt);
  EXPECT_EQ(SlackSource::threadTs(base + "?THREAD_TS=1"), std::nullopt);
  EXPECT_EQ(SlackSource::threadTs(base + "?thread_ts=1&thread_ts=2"), "1");
  EXPECT_EQ(SlackSource::threadTs("not a url"), std::nullopt);

  using V = std::vector<std::string>;
  auto m = SlackSource::missingScopes("im:read, im:history,mpim:read");
  // Spaces around the commas are ignored, so " im:history" counts as held. The missing scopes come
  // back in the source's own order, which the message to the user relies on.
  EXPECT_EQ(m.required, (V{"channels:read", "groups:read", "users:read", "search:read"}));
  m = SlackSource::missingScopes(",,im:read,,IM:HISTORY");
  // Empty pieces are skipped, but IM:HISTORY does not count as im:history, which therefore leads
  // the missing ones after im:read is found.
  EXPECT_EQ(m.required.front(), "im:history");
  m = SlackSource::missingScopes("");
  EXPECT_EQ(m.required.size(), 7u);
  EXPECT_EQ(m.reply, (V{"channels:history", "groups:history", "mpim:history"}));
  // The seven required scopes are enough in any order, and the unknown x:y is ignored. The three
  // reply scopes are reported apart because lacking them does not refuse a token.
  m = SlackSource::missingScopes(
      "search:read,users:read,groups:read,channels:read,mpim:read,im:history,im:read,x:y");
  EXPECT_TRUE(m.required.empty());
  EXPECT_EQ(m.reply.size(), 3u);

  EXPECT_EQ(SlackSource::seconds("1714557600.000100"), 1714557600.0001);
  // The whole text must be a number: a space on either side or a trailing letter gives nothing
  // instead of a partly read value.
  for (const char* bad : {"", " 1.5", "1.5x", "abc", "1.5 "})
    EXPECT_EQ(SlackSource::seconds(bad), std::nullopt) << bad;
}

TEST_F(SlackClientTest, ATokenIsCheckedForTheScopesTheSourceNeeds) {
  const std::string all =
      "im:read,im:history,mpim:read,channels:read,groups:read,users:read,search:read";
  const std::string identity = R"({"ok":true,"user":"ann","user_id":"U1","team_id":"T1"})";
  LogCapture log;

  // Without a scope header there is nothing to compare, so the token is accepted on its identity
  // alone instead of being reported as lacking everything.
  bed.service.script(Answer::json(identity));
  EXPECT_EQ(SlackSource::validate("t", bed.slackContext()).userId, "U1");

  bed.service.script(Answer::json(identity).header("X-OAuth-Scopes",
                                                   "im:read,im:history,mpim:read,channels:read,"
                                                   "groups:read"));
  try {
    (void)SlackSource::validate("t", bed.slackContext());
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_STREQ(e.what(),
                 "This Slack token is missing users:read, search:read. Add them under User Token "
                 "Scopes, reinstall the app, and paste the new token.");
  }
  EXPECT_TRUE(log.contains("slack token lacks scopes users:read,search:read"));

  // All required scopes are there and only groups:history of the reply scopes is missing, so the
  // check passes and just leaves a log line.
  bed.service.script(
      Answer::json(identity).header("X-OAuth-Scopes", all + ",channels:history,mpim:history"));
  EXPECT_NO_THROW((void)SlackSource::validate("t", bed.slackContext()));
  EXPECT_TRUE(log.contains("slack token without groups:history: mentions show without"));

  log.clear();
  // A refused token fails before its scopes are looked at. The log was cleared first, because the
  // earlier "lacks scopes" line would otherwise spoil the check below.
  bed.service.script(Answer::json(R"({"ok":false,"error":"invalid_auth"})"));
  EXPECT_THROW((void)SlackSource::validate("t", bed.slackContext()), ProviderError);
  EXPECT_FALSE(log.contains("lacks scopes"));
  // Checking does not save: neither the accepted nor the refused tokens above have reached the
  // credentials.
  EXPECT_EQ(bed.credentials->token(SourceKind::slack), std::nullopt);
}

TEST_F(SlackClientTest, CleanTurnsMarkupIntoReadableText) {
  // Stored names answer the mentions, so no request is needed; the last line of the test checks
  // that none was made.
  bed.store.setValue("Ann", "slack.user.U1");
  bed.store.setValue("Wes", "slack.user.W2");
  // A stored name beats the label in the mention, a label is all that follows the first bar
  // ("a|b|c" gives "b|c"), and an id starting with B is not looked up. Entities are decoded after
  // the markup: "&lt;@U1&gt;" ends as the literal text <@U1>, whereas decoding first would turn it
  // into a mention of Ann.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"<!here> look", "@here look"},
      {"<!channel|everyone>", "@everyone"},
      {"in <#C1|general> and <#C2>", "in #general and #channel"},
      {"<@U1|bob> and <@W2>", "@Ann and @Wes"},
      {"<https://x.com|the site> <https://y.com>", "the site https://y.com"},
      {"<!subteam^S1|@eng>", "@@eng"},
      {"<|x> <a|b|c>", "x b|c"},
      {"<@B1>", "@B1"},
      {"&lt;@U1&gt; &amp; <>", "<@U1> & <>"},
      {"<|||> rest", " rest"},
      {"open < never closed", "open < never closed"},
  };
  for (const auto& [raw, clean] : rows) EXPECT_EQ(slack.clean(raw, "t", bed.store), clean) << raw;
  EXPECT_TRUE(bed.service.requests().empty());
}

TEST_F(SlackClientTest, UserNamesAreCachedAndAGoneUserFallsBackToItsId) {
  // The display name is blank, so the profile's real name is used, trimmed, ahead of the outer
  // "Ann Lee". The single scripted answer serves both calls because the second reads the store.
  bed.service.script("/api/users.info",
                     Answer::json(R"({"ok":true,"user":{"name":"ann","real_name":"Ann Lee",
                       "profile":{"display_name":"  ","real_name":"\tAnn L. "}}})"));
  EXPECT_EQ(slack.userName("U1", "t", bed.store), "Ann L.");
  EXPECT_EQ(slack.userName("U1", "t", bed.store), "Ann L.");
  EXPECT_EQ(bed.store.value("slack.user.U1"), "Ann L.");
  EXPECT_EQ(bed.calls("users.info"), 1u);

  // A user who exists but has no name is stored under the id itself, so the same empty answer is
  // not fetched again.
  bed.service.script("/api/users.info", Answer::json(R"({"ok":true,"user":{}})"));
  EXPECT_EQ(slack.userName("U2", "t", bed.store), "U2");
  EXPECT_EQ(bed.store.value("slack.user.U2"), "U2");

  EXPECT_EQ(slack.userName(std::nullopt, "t", bed.store), "Someone");
  EXPECT_EQ(slack.userName("", "t", bed.store), "Someone");

  // An unknown user also shows as the id, but nothing goes into the name store, so a real name can
  // still be found later. A refused token is different: it throws, since an id in its place would
  // hide that a new sign-in is needed.
  bed.service.script("/api/users.info", Answer::json(R"({"ok":false,"error":"user_not_found"})"));
  EXPECT_EQ(slack.userName("U3", "t", bed.store), "U3");
  EXPECT_EQ(bed.store.value("slack.user.U3"), std::nullopt);
  bed.service.script("/api/users.info", Answer::json(R"({"ok":false,"error":"invalid_auth"})"));
  EXPECT_THROW(slack.userName("U4", "t", bed.store), ProviderError);
}

// One direct message with 4,000 unknown mentions cost 4,001 users.info calls and as many error
// lines in one poll, again at every poll, and a rate limit on them failed every poll.
TEST_F(SlackClientTest, MentionsOfOneMessageAreLookedUpWithinBounds) {
  std::string text;
  // The ids all differ, so neither the store nor repeats within the text can reduce the number of
  // lookups; only the cap can.
  for (int i = 0; i < 4000; ++i) text += "<@UX" + std::to_string(i) + "> ";
  bed.answer("users.info", R"({"ok":false,"error":"user_not_found"})");
  LogCapture log;
  const std::string once = slack.clean(text, "t", bed.store);
  EXPECT_TRUE(once.starts_with("@UX0 @UX1 ")) << once.substr(0, 40);
  EXPECT_EQ(bed.calls("users.info"), SlackSource::lookupsPerMessage);
  EXPECT_LE(log.messages("sources").size(), 2 * SlackSource::lookupsPerMessage);  // call, name

  // The ids Slack does not know are not asked about again for a day; others are, as the budget
  // allows (50 a minute, then none until the minute has passed).
  std::set<std::string> asked;
  // Goes through the whole request history each time, starting from an empty set, and stops at the
  // first id that was sent twice.
  auto askedTwice = [&] {
    asked.clear();
    for (const auto& r : bed.service.requests("/api/users.info"))
      if (!asked.insert(*r.query("user")).second) return true;
    return false;
  };
  // Each pass skips the ids already found unknown and asks about later ones, so the calls climb
  // until the minute's allowance is used up.
  for (int pass = 0; pass < 10; ++pass) (void)slack.clean(text, "t", bed.store);
  EXPECT_FALSE(askedTwice());
  EXPECT_EQ(bed.calls("users.info"), SlackRateBudget::kUserLookups);
  // Only the monotonic clock moves here: the allowance reopens, but the unknown ids stay
  // remembered because that runs on the other clock. The next pass therefore asks about new ids
  // only.
  bed.monotonic.advance(SlackRateBudget::kInterval);
  (void)slack.clean(text, "t", bed.store);
  EXPECT_EQ(bed.calls("users.info"), SlackRateBudget::kUserLookups + SlackSource::lookupsPerMessage);
  EXPECT_FALSE(askedTwice());
  bed.clock.advance(SlackSource::unknownUserFor);
  (void)slack.clean("<@UX0>", "t", bed.store);
  EXPECT_TRUE(askedTwice());

  // A rate limit gives the ids, not a failed poll, and no call until Slack's wait is over.
  bed.monotonic.advance(SlackRateBudget::kInterval);
  bed.service.route("/api/users.info", [](const auto&) {
    return Answer::withStatus(429).header("Retry-After", "120");
  });
  const size_t before = bed.calls("users.info");
  EXPECT_EQ(slack.clean("<@UNEW1> <@UNEW2>", "t", bed.store), "@UNEW1 @UNEW2");
  // Two unknown users cost one call, because the first 429 stops the lookup of the second.
  EXPECT_EQ(bed.calls("users.info"), before + 1);
  // At 119 of the 120 seconds the id is still shown without a call; one second more and the lookup
  // is tried again.
  bed.clock.advance(119);
  EXPECT_EQ(slack.clean("<@UNEW1>", "t", bed.store), "@UNEW1");
  EXPECT_EQ(bed.calls("users.info"), before + 1);
  bed.clock.advance(1);
  (void)slack.clean("<@UNEW1>", "t", bed.store);
  EXPECT_EQ(bed.calls("users.info"), before + 2);
}

}  // namespace
}  // namespace norl

namespace norl {
namespace {

TEST(SlackReplyCheckTest, AReplyIsTheOwnersLaterMessageInTheMentionsThread) {
  test::SlackBed bed;
  SlackSource slack = bed.source();
  // The link's thread_ts, 1714556000.000100, is the thread's first message, while the mention
  // itself is the later 1714557000.000200. The two differ so that the requests below show which is
  // used where.
  const SlackSource::Mention inThread{
      "C1",
      "general",
      "U2",
      std::nullopt,
      "1714557000.000200",
      "hi",
      "https://acme.slack.com/archives/C1/p1714557000000200?thread_ts=1714556000.000100&cid=C1"};
  // Slack allows conversations.replies once a minute.
  const auto answer = [&](const std::string& messages) {
    // Moves past the 60-second window; otherwise a second call would still fall under the
    // one-a-minute limit.
    bed.monotonic.advance(61);
    bed.service.script("/api/conversations.replies",
                       Answer::json(R"({"ok":true,"messages":)" + messages + "}"));
    return slack.repliedInThread(inThread, "UME", "t", bed.store);
  };
  // Neither message counts: the owner's has the mention's own timestamp, so it is not later, and
  // the later one is from somebody else. The next case is later by only 0.0001 s and does count.
  EXPECT_FALSE(
      answer(R"([{"user":"UME","ts":"1714557000.000200"},{"user":"U3","ts":"1714557001"}])"));
  EXPECT_TRUE(answer(R"([{"user":"UME","ts":"1714557000.000300"}])"));
  const auto sent = bed.service.requests("/api/conversations.replies")[0];
  // The thread is found by its first message, and oldest starts the reading at the mention, so
  // earlier messages do not use up the 15 places.
  EXPECT_EQ(sent.query("ts"), "1714556000.000100");
  EXPECT_EQ(sent.query("oldest"), "1714557000.000200");
  EXPECT_EQ(sent.query("limit"), "15");

  bed.monotonic.advance(61);
  // A thread that is gone simply holds no reply, and it must not mark replies as blocked for other
  // conversations. An internal error is thrown instead, since taking it for "no reply" would be a
  // guess.
  bed.service.script("/api/conversations.replies",
                     Answer::json(R"({"ok":false,"error":"thread_not_found"})"));
  EXPECT_FALSE(slack.repliedInThread(inThread, "UME", "t", bed.store));
  EXPECT_EQ(bed.store.value("slack.repliesBlocked.C"), std::nullopt);
  bed.monotonic.advance(61);
  bed.service.script("/api/conversations.replies",
                     Answer::json(R"({"ok":false,"error":"internal_error"})"));
  EXPECT_THROW(slack.repliedInThread(inThread, "UME", "t", bed.store), SlackAPIError);
}

}  // namespace
}  // namespace norl
