/*
 * Drives whole polls of the Granola source against a local HTTP service and looks at what they
 * leave in the store: cached notes, the high-water mark, notes on events and chips on
 * conversations. A poll lists changes, reads the notes it lacks, saves the cache and mark, then
 * applies the cache to events and conversations. Credentials decide the way in: with just a key it
 * uses /v1/notes, with a stored client it uses the meeting tools at /mcp. Tests that poll more
 * than once depend on the state left by the poll before.
 */
#include "sources/granola/GranolaSource.h"

#include <gtest/gtest.h>

#include <future>

#include "core/models/Account.h"
#include "core/models/CalendarInfo.h"
#include "core/models/ContextChip.h"
#include "core/util/Log.h"
#include "sources/SourceState.h"
#include "sources/SourceText.h"
#include "sources/granola/GranolaAuth.h"
#include "sources/support/FakeHttpService.h"
#include "sources/support/SourceBed.h"

namespace norl {
namespace {

using test::FakeHttpService;
using Answer = FakeHttpService::Answer;
using Request = FakeHttpService::Request;
using json = nlohmann::json;
using Note = GranolaSource::CachedNote;

// Holds a source that is switched on and has a key, with its three Granola hosts led to one
// service and told apart by path.
class GranolaTest : public ::testing::Test {
 protected:
  // Both parts are needed: a poll with the setting off returns early, and one without a token
  // throws.
  void SetUp() override {
    bed.credentials->setToken("key", SourceKind::granola);
    bed.store.updateSettings([](AppSettings& s) { s.sources.granolaEnabled = true; });
  }
  SourceContext context() {
    SourceContext c = bed.context();
    c.hosts["granola.api"] = service.url("/v1");
    c.hosts["granola.auth"] = service.url("/auth");
    c.hosts["granola.mcp"] = service.url();
    return c;
  }
  // Builds a full note that exercises the fallbacks. Its null title makes the event's title count,
  // and the people are spread over organiser, invitees and attendees in mixed case, with the owner
  // and one repeat among them.
  static json note(const std::string& id, const std::string& created) {
    return {{"id", id},
            {"title", nullptr},
            {"owner", {{"email", "Me@Example.com"}}},
            {"created_at", created},
            {"web_url", "https://notes.granola.ai/d/" + id},
            {"calendar_event",
             {{"event_title", "Sync " + id},
              {"organiser", "Lead@Acme.com"},
              {"invitees", {{{"email", "me@example.com"}}, {{"email", "ann@acme.com"}}}},
              {"calendar_event_id", "gcal-" + id}}},
            {"attendees", {{{"email", "Ann@Acme.com"}}}},
            {"summary_text", "Summary of " + id}};
  }

  test::SourceBed bed;  // now: 2024-05-01 10:00 UTC
  FakeHttpService service;
  // Built from context(), which needs bed and service, so it has to be declared after them.
  GranolaSource granola{context(), "UTC"};
};

TEST_F(GranolaTest, KeyedPollsReadNewNotesIntoTheCache) {
  service.route("/v1/notes", [](const Request& r) {
    // The first page holds a note that reads well, one whose own address answers 404 and one
    // marked deleted. The second says hasMore but gives no cursor, which must end the listing, as
    // there is nothing to ask for next.
    if (!r.query("cursor"))
      return Answer::json(json{
          {"notes",
           {{{"id", "n1"}, {"created_at", "2024-04-30T09:00:00Z"}},
            {{"id", "gone"}, {"created_at", "2024-04-30T12:00:00.5Z"}},
            {{"id", "del"}, {"created_at", "2024-05-01T08:00:00Z"}, {"deleted_at", "x"}}}},
          {"hasMore", true},
          {"cursor", "c2"}}.dump());
    return Answer::json(json{
        {"notes",
         {{{"id", "bad"}, {"created_at", "2024-04-29T09:00:00Z"}},
          {{"id", "n2"}, {"created_at", "2024-04-28T09:00:00Z"}}}},
        {"hasMore", true}}.dump());
  });
  service.route("/v1/notes/n1", [](const Request&) {
    return Answer::json(note("n1", "2024-04-30T09:00:00Z").dump());
  });
  service.route("/v1/notes/n2", [](const Request&) {
    return Answer::json(note("n2", "2024-04-28T09:00:00Z").dump());
  });
  service.route("/v1/notes/gone", [](const Request&) { return Answer::withStatus(404); });
  service.route("/v1/notes/bad", [](const Request&) { return Answer::json(R"({"id":"bad"})"); });
  LogCapture log;
  // A note that is gone and one that cannot be parsed do not fail the poll. They are logged and
  // passed over, and the two good notes are still cached.
  EXPECT_EQ(granola.poll(bed.store, {}), 600);

  const auto list = service.requests("/v1/notes");
  ASSERT_EQ(list.size(), 2u);  // the second page named no cursor
  // With no mark stored, the listing starts fourteen days back: 10:00 on May 1 becomes 10:00 on
  // April 17.
  EXPECT_EQ(list[0].query("updated_after"), "2024-04-17T10:00:00Z");
  EXPECT_EQ(list[0].query("page_size"), "30");
  EXPECT_EQ(list[1].query("cursor"), "c2");
  EXPECT_TRUE(log.contains("granola note gone is gone or has no summary yet"));
  EXPECT_TRUE(log.contains("granola note bad could not be read; skipped"));

  const auto cache = GranolaSource::loadCache(bed.store);
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache[0].id, "n1");
  EXPECT_EQ(cache[0].title, "Sync n1");
  // The owner is left out, Ann appears once although she is both invitee and attendee, and the
  // addresses are in lower case so that they can be compared with those on events.
  EXPECT_EQ(cache[0].people, (std::vector<std::string>{"ann@acme.com", "lead@acme.com"}));
  EXPECT_EQ(cache[0].calendarEventId, "gcal-n1");
  EXPECT_EQ(cache[0].summary, "Summary of n1");
  // The deleted note's change counts too: it was listed.
  EXPECT_EQ(bed.store.value("granola.highWater"), "1714550400.0");

  // The next poll lists from a day before the mark and reads only what it has not cached.
  service.route("/v1/notes", [](const Request&) {
    return Answer::json(
        R"({"notes":[{"id":"n1","created_at":"2024-04-30T09:00:00Z"}],"hasMore":false})");
  });
  granola.poll(bed.store, {});
  // The mark of 08:00 on May 1 less one day gives 08:00 on April 30. The overlap lists n1 a second
  // time, and the cache is what keeps it from being read again, as the next check shows.
  EXPECT_EQ(service.requests("/v1/notes").back().query("updated_after"), "2024-04-30T08:00:00Z");
  EXPECT_EQ(service.requests("/v1/notes/n1").size(), 1u);

  // A failure part-way keeps neither notes nor mark.
  bed.store.setValue("1714478400.5", "granola.highWater");
  service.route("/v1/notes", [](const Request&) {
    return Answer::json(
        R"({"notes":[{"id":"n9","created_at":"2024-05-01T09:00:00Z"}],"hasMore":false})");
  });
  // A 500 stops the poll where a 404 only skips the note. Were the mark moved on regardless, n9
  // could fall behind it and not be listed again.
  service.route("/v1/notes/n9", [](const Request&) { return Answer::withStatus(500); });
  EXPECT_THROW(granola.poll(bed.store, {}), ProviderError);
  EXPECT_EQ(bed.store.value("granola.highWater"), "1714478400.5");
  EXPECT_EQ(GranolaSource::loadCache(bed.store).size(), 2u);
}

TEST_F(GranolaTest, OffMissingOrRefusedKeys) {
  service.route("/v1/notes", [](const Request&) { return Answer::withStatus(401); });
  try {
    granola.poll(bed.store, {});
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e, ProviderError::needsSignIn("Granola refused the credential"));
  }
  // A refused key also switches the source off, so the next poll returns 3600 without asking
  // Granola again.
  EXPECT_FALSE(bed.store.settings().sources.granolaEnabled);
  EXPECT_EQ(granola.poll(bed.store, {}), 3600);
  // The setting has to go back on first, or the poll would return before it looks for the key and
  // the missing one would go unreported.
  bed.store.updateSettings([](AppSettings& s) { s.sources.granolaEnabled = true; });
  bed.credentials->deleteToken(SourceKind::granola);
  EXPECT_THROW(granola.poll(bed.store, {}), ProviderError);
  // Besides throwing, the poll leaves its reason in the store, where it can be read after the
  // exception is gone.
  EXPECT_EQ(SourceState::signInReason(SourceKind::granola, bed.store),
            "No Granola key in the Keychain");
}

TEST_F(GranolaTest, SignedInPollsReadMeetingsTenAtATime) {
  // The stored client turns the poll to /mcp; the token from SetUp then serves as the access
  // token.
  bed.credentials->setSecret("client-1", "source.granola.client");
  std::string listing = "<connected_user_email>me@example.com</connected_user_email>";
  // The digit i % 10 gives m0 to m9 the created hours 10 to 19, and m10 and m11 repeat 10 and 11.
  // The newest is therefore m9 at 19:00, which is not the last one listed.
  for (int i = 0; i < 12; ++i)
    listing += "<meeting id=\"m" + std::to_string(i) + "\" meeting_at=\"2024-04-30T0" +
               std::to_string(i % 10) + ":00:00Z\" created_at=\"2024-04-30T1" +
               std::to_string(i % 10) + ":00:00Z\"></meeting>";
  // Ended five minutes before the bed's 10:00. It is in neither read below, so it adds nothing to
  // the twelve.
  listing += R"(<meeting id="soon" ends_at="2024-05-01T09:55:00Z"></meeting>)";
  int id = 0;
  service.route("/mcp", [&](const Request& r) {
    const auto body = json::parse(r.body);
    // A message without an id is a notification and gets no JSON answer, just a 202.
    if (!body.contains("id")) return Answer::withStatus(202);
    std::string text;
    if (body["method"] == "tools/call" && body["params"]["name"] == "search_meetings")
      text = listing;
    if (body["method"] == "tools/call" && body["params"]["name"] == "get_meetings")
      for (const auto& m : body["params"]["arguments"]["meeting_ids"])
        text += "<meeting id=\"" + m.get<std::string>() +
                "\" meeting_at=\"2024-04-30T08:00:00Z\"><summary>s</summary></meeting>";
    // The client takes only an answer with its own request id, so the id is sent back as it came.
    id = body["id"];
    return Answer::json(json{{"jsonrpc", "2.0"},
                             {"id", id},
                             {"result", {{"content", {{{"type", "text"}, {"text", text}}}}}}}
                            .dump());
  });
  granola.poll(bed.store, {});
  // Collects the arguments of one tool's calls from all requests so far. The list grows from poll
  // to poll: index 0 is the first poll's read and index 1 the second's.
  auto calls = [&](const std::string& tool) {
    std::vector<json> out;
    for (const auto& r : service.requests("/mcp")) {
      const auto b = json::parse(r.body);
      if (b["method"] == "tools/call" && b["params"]["name"] == tool)
        out.push_back(b["params"]["arguments"]);
    }
    return out;
  };
  EXPECT_EQ(calls("search_meetings")[0]["from_date"], "2024-04-17");
  ASSERT_EQ(calls("get_meetings").size(), 1u);
  EXPECT_EQ(calls("get_meetings")[0]["meeting_ids"].size(), 10u);
  EXPECT_EQ(GranolaSource::loadCache(bed.store).size(), 10u);
  // These meetings have no title attribute, so the cached title falls back to "Meeting".
  EXPECT_EQ(GranolaSource::loadCache(bed.store)[0].title, "Meeting");
  // Two listed meetings are still unread, so no mark is stored. A mark at 19:00 could put m10 and
  // m11, created at 10:00 and 11:00, out of reach of later listings.
  EXPECT_EQ(bed.store.value("granola.highWater"), std::nullopt);

  granola.poll(bed.store, {});
  ASSERT_EQ(calls("get_meetings").size(), 2u);
  // The first ten are in the cache, so the same listing now leaves just these two. With nothing
  // left over, the mark is stored.
  EXPECT_EQ(calls("get_meetings")[1]["meeting_ids"], json({"m10", "m11"}));
  EXPECT_EQ(GranolaSource::loadCache(bed.store).size(), 12u);
  EXPECT_EQ(bed.store.value("granola.highWater"),
            SourceText::decimal(1714503600));  // the newest listed, 19:00
}

// A listing whose cursor comes back ended only at its page cap, and every repeat of a note was
// cached again (20 copies each, filling the cache).
TEST_F(GranolaTest, ARepeatedCursorEndsTheListingAndANoteIsCachedOnce) {
  // Every page lists n1 twice and names the cursor "again". The first request has no cursor, the
  // second sends "again" and gets it back, and there the listing stops. n1 has then been listed
  // four times but is read once.
  service.route("/v1/notes", [](const Request&) {
    return Answer::json(json{
        {"notes",
         {{{"id", "n1"}, {"created_at", "2024-04-30T09:00:00Z"}},
          {{"id", "n1"}, {"created_at", "2024-04-30T09:00:00Z"}}}},
        {"hasMore", true},
        {"cursor", "again"}}.dump());
  });
  service.route("/v1/notes/n1", [](const Request&) {
    return Answer::json(note("n1", "2024-04-30T09:00:00Z").dump());
  });
  EXPECT_EQ(granola.poll(bed.store, {}), 600);
  EXPECT_EQ(service.requests("/v1/notes").size(), 2u);
  EXPECT_EQ(service.requests("/v1/notes/n1").size(), 1u);
  ASSERT_EQ(GranolaSource::loadCache(bed.store).size(), 1u);

  // A cache that already holds copies (from before) keeps one.
  const Note n1 = GranolaSource::loadCache(bed.store)[0];
  GranolaSource::saveCache({n1, n1, n1}, bed.store);
  // With the mark gone the poll begins like a first one, but over a cache that is already filled.
  bed.store.removeValue("granola.highWater");
  service.route("/v1/notes", [](const Request&) {
    return Answer::json(
        R"({"notes":[{"id":"n2","created_at":"2024-04-30T10:00:00Z"}],"hasMore":false})");
  });
  service.route("/v1/notes/n2", [](const Request&) {
    return Answer::json(note("n2", "2024-04-30T10:00:00Z").dump());
  });
  granola.poll(bed.store, {});
  std::vector<std::string> ids;
  for (const auto& n : GranolaSource::loadCache(bed.store)) ids.push_back(n.id);
  // n1 is not in this listing but stays cached, as one copy. n2 was created an hour later and
  // comes first.
  EXPECT_EQ(ids, (std::vector<std::string>{"n2", "n1"}));
}

// A grant without expires_in stores no expiry: Granola's 401 meant "Connect Granola again"
// although a refresh token was there to renew the token with.
TEST_F(GranolaTest, ARefusedTokenIsRenewedOnceWithTheStoredRefreshToken) {
  // Client and refresh token are stored but no expiry, so nothing tells the source beforehand that
  // "old" is due. It learns that from the 401, renews, stores the new pair and tries again within
  // the same poll.
  bed.credentials->setSecret("client-1", "source.granola.client");
  bed.credentials->setSecret("rt", "source.granola.refresh");
  bed.credentials->setToken("old", SourceKind::granola);
  service.route("/mcp", [](const Request& r) {
    // Accepts just the renewed token, so the poll can succeed only if the retry really carries it.
    if (r.header("authorization") != "Bearer fresh") return Answer::withStatus(401);
    const auto body = json::parse(r.body);
    if (!body.contains("id")) return Answer::withStatus(202);
    return Answer::json(json{{"jsonrpc", "2.0"},
                             {"id", body["id"]},
                             {"result", {{"content", {{{"type", "text"}, {"text", ""}}}}}}}
                            .dump());
  });
  service.script("/auth/oauth2/token",
                 Answer::json(R"({"access_token":"fresh","refresh_token":"rt2"})"));
  EXPECT_EQ(granola.poll(bed.store, {}), 600);
  EXPECT_EQ(bed.credentials->token(SourceKind::granola), "fresh");
  // The answer brought a new refresh token, which must replace the old one, as a server may accept
  // each of them just once.
  EXPECT_EQ(bed.credentials->secret("source.granola.refresh"), "rt2");

  // Refused again after the renewal: the owner is asked to connect again, with no third try.
  bed.credentials->setToken("old", SourceKind::granola);
  // The new token is refused as well. The total of two token requests below is one renewal for
  // each poll, which shows that the second 401 did not start another.
  service.script("/auth/oauth2/token", Answer::json(R"({"access_token":"stale"})"));
  EXPECT_THROW(granola.poll(bed.store, {}), ProviderError);
  EXPECT_EQ(service.requests("/auth/oauth2/token").size(), 2u);
}

TEST_F(GranolaTest, TheBrowserSignInRegistersOnceAndRenewsBeforeExpiry) {
  SlackAuthCallbacks callbacks("granola-auth", bed.clock, bed.monotonic);
  service.script("/auth/oauth2/register", Answer::json(R"({"client_id":"c-1"})", 201));
  service.script("/auth/oauth2/token",
                 Answer::json(R"({"access_token":"at","refresh_token":"rt","expires_in":3600})"));
  std::string opened;
  // Plays the browser: it keeps the address it was told to open, takes the state out of it and
  // delivers the redirect. A query without {state} is delivered as written, which is how a foreign
  // state gets in.
  auto signIn = [&](const std::string& query) {
    return GranolaAuth::signIn(context(), callbacks, 1800, [&](const std::string& url) {
      opened = url;
      std::string q = query;
      // 7 is the length of "{state}".
      if (const auto at = q.find("{state}"); at != std::string::npos)
        q.replace(at, 7, SlackAuthCallbacks::queryItems(url).at("state"));
      callbacks.deliver("norl://granola-auth?" + q);
    });
  };
  const auto [client, grant] = signIn("code=abc&state={state}");
  EXPECT_EQ(client, "c-1");
  EXPECT_EQ(grant.accessToken, "at");
  const auto reg = json::parse(service.requests("/auth/oauth2/register")[0].body);
  EXPECT_EQ(reg["grant_types"], json({"authorization_code", "refresh_token"}));
  // The client registers without a secret, so the code_verifier sent with the code is what ties
  // the token request to this sign-in.
  EXPECT_EQ(reg["token_endpoint_auth_method"], "none");
  const auto items = SlackAuthCallbacks::queryItems(opened);
  // The token is asked for the MCP address, the same one the polls call with it.
  EXPECT_EQ(items.at("resource"), service.url("/mcp"));
  EXPECT_TRUE(opened.find("?response_type=code&client_id=c-1&redirect_uri=") != std::string::npos);
  const std::string form = service.requests("/auth/oauth2/token")[0].body;
  // The form is compared as text, so the order of its fields counts here, as does the escaping of
  // the redirect address.
  EXPECT_TRUE(form.starts_with("client_id=c-1&code=abc&code_verifier=")) << form;
  EXPECT_NE(
      form.find("&grant_type=authorization_code&redirect_uri=norl%3A%2F%2Fgranola-auth&resource="),
      std::string::npos);

  // A stored client is reused; an error answer for another sign-in's state does not count as ours.
  bed.credentials->setSecret("c-1", "source.granola.client");
  // Makes "older" a state that is known but belongs to another sign-in. An unknown state would not
  // show that the answer is held against this sign-in's own state.
  callbacks.remember("older", "v", bed.clock.now());
  try {
    (void)signIn("error=access_denied&state=older");
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    // The message speaks of a mismatch and not of denied access: the error in an answer that is
    // not ours must not be taken as the owner's refusal.
    EXPECT_STREQ(e.what(), "The answer from Granola did not match. Try again.");
  }
  EXPECT_EQ(service.requests("/auth/oauth2/register").size(), 1u);

  // Renewal five minutes before expiry, keeping the old refresh token when none comes back.
  bed.credentials->setToken("at", SourceKind::granola);
  bed.credentials->setSecret("rt", "source.granola.refresh");
  // 1714557600 is the bed's present time. With 301 seconds left the token is used as it is; with
  // exactly 300, set below, it is renewed, so the limit itself counts as due.
  bed.credentials->setSecret(SourceText::decimal(1714557600 + 301), "source.granola.expiry");
  EXPECT_EQ(GranolaAuth::validToken(context()), "at");
  bed.credentials->setSecret(SourceText::decimal(1714557600 + 300), "source.granola.expiry");
  service.script("/auth/oauth2/token", Answer::json(R"({"access_token":"at2"})"));
  EXPECT_EQ(GranolaAuth::validToken(context()), "at2");
  EXPECT_EQ(bed.credentials->secret("source.granola.refresh"), "rt");
  // The renewal named no expires_in, so the old expiry is removed. Left in place it would make the
  // new token look due on every call.
  EXPECT_EQ(bed.credentials->secret("source.granola.expiry"), std::nullopt);
  EXPECT_NE(service.requests("/auth/oauth2/token").back().body.find("grant_type=refresh_token"),
            std::string::npos);

  // An expiry of 1 is long past and forces a renewal, which Granola then refuses for good.
  bed.credentials->setSecret("1", "source.granola.expiry");
  service.script("/auth/oauth2/token", Answer::json(R"({"error":"invalid_grant"})", 400));
  try {
    (void)GranolaAuth::validToken(context());
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e, ProviderError::needsSignIn("Granola sign-in expired. Connect Granola again."));
  }
  // A refused renewal leaves the stored token as it was; only the error asks for a new sign-in.
  EXPECT_EQ(bed.credentials->token(SourceKind::granola), "at2");
}

// Adds what matching needs to the base fixture: the owner's account, a calendar for the events,
// and short ways to build events and notes at times given in seconds from now.
class GranolaMatchingTest : public GranolaTest {
 protected:
  // The base SetUp must run too, since it stores the key and switches the source on for the tests
  // that poll.
  void SetUp() override {
    GranolaTest::SetUp();
    bed.store.save(Account("acc", AccountKind::google, "me@example.com", "Me", AccountColor::work,
                           AccountStatus::ok, bed.at(0)));
    bed.store.save(
        CalendarInfo("cal", "acc", "p", "Work", AccountColor::work, true, CalendarSource::google));
  }
  // Makes a half-hour event with the owner as first attendee and the guests after. The owner is on
  // every event, so a match by people has to leave that address out.
  Event event(const std::string& id, double at, std::vector<std::string> guests,
              bool hold = false) {
    std::vector<Attendee> attendees{
        {Person("Me", "me@example.com"), InviteResponse::accepted, true}};
    for (const auto& g : guests)
      attendees.push_back({Person("", g), InviteResponse::accepted, false});
    return Event(id, "cal", id, "Meeting " + id, bed.at(at), bed.at(at + 1800), false, attendees,
                 std::nullopt, hold);
  }
  // Uses one time for both the note's meeting date and its creation. Without an event id the note
  // can be matched only by time and people.
  Note cachedNote(const std::string& id, double at, std::vector<std::string> people,
                  std::optional<std::string> eventId = std::nullopt) {
    return {id,           "Notes " + id, bed.at(at), bed.at(at), "Summary " + id,
            std::nullopt, eventId,       people};
  }
  // Gives nullopt both for an event that is not stored and for one without a note.
  std::optional<std::string> noteOn(const std::string& eventId) {
    const auto e = bed.store.get<Event>(eventId);
    return e && e->meetingNote ? std::optional(e->meetingNote->id) : std::nullopt;
  }
};

TEST_F(GranolaMatchingTest, NotesFindTheirMeetings) {
  const std::set<std::string> mine{"me@example.com"};
  // Made a hold and placed 12800 seconds from note "a", so neither time nor kind would favour it.
  // It is found through the external id alone.
  Event byId = event("byId", -20000, {"x@y.com"}, true);
  byId.externalEventId = "gcal-1";
  // Early and late lie 300 seconds to either side of -7200, which makes the tie for note "b". Far
  // starts at -6601: 601 seconds from note "d" and 600 from note "e", so 600 is still a match and
  // 601 is not.
  const std::vector<Event> events{byId, event("early", -7500, {"ann@acme.com"}),
                                  event("late", -6900, {"ann@acme.com"}),
                                  event("far", -6000 - 601, {"bo@acme.com"})};
  const auto found = [&](const Note& n) {
    const auto e = GranolaSource::match(n, events, mine);
    return e ? e->id : std::string("none");
  };
  EXPECT_EQ(found(cachedNote("a", -7200, {"x@y.com"}, "gcal-1")), "byId");
  EXPECT_EQ(found(cachedNote("b", -7200, {"ann@acme.com"})), "early");  // a tie goes to the earlier
  EXPECT_EQ(found(cachedNote("c", -7200 - 300, {"ann@acme.com"})), "early");
  EXPECT_EQ(found(cachedNote("d", -6000, {"bo@acme.com"})), "none");  // 601 s away
  EXPECT_EQ(found(cachedNote("e", -6000 - 1, {"bo@acme.com"})), "far");
  // The note's one address is the owner's, which is in mine, so nobody is left to match by,
  // although early and late are near enough in time.
  EXPECT_EQ(found(cachedNote("f", -7200, {"me@example.com"})), "none");
  // 1709251200 is midnight UTC on March 1, 2024. New York is then five hours behind, at 19:00 on
  // February 29, so the day depends on the zone given.
  EXPECT_EQ(GranolaSource::monthDay(dateFromSeconds(1709251200), "UTC"), "March 1");
  EXPECT_EQ(GranolaSource::monthDay(dateFromSeconds(1709251200), "America/New_York"),
            "February 29");
}

TEST_F(GranolaMatchingTest, EventsGetTheirNotesAndUpcomingOnesTheLastMeetings) {
  const double day = 86400;
  // Hold and nextweek have the same guest as tomorrow and differ in one point each, the hold flag
  // and a start 7.5 days ahead. Either is enough to go without the last meeting's note.
  bed.store.saveAll(std::vector<Event>{
      event("past", -7 * day, {"ann@acme.com"}), event("tomorrow", day, {"ann@acme.com"}),
      event("hold", day, {"ann@acme.com"}, true), event("nextweek", 7.5 * day, {"ann@acme.com"}),
      event("future-own", 2 * day, {"bo@acme.com"})});
  // Ann has two past notes, so an upcoming event must take the later one. Bo's one note is dated
  // two days ahead, at the very time of future-own.
  GranolaSource::saveCache({cachedNote("future", 2 * day, {"bo@acme.com"}),
                            cachedNote("lastweek", -7 * day, {"ann@acme.com"}),
                            cachedNote("lastmonth", -30 * day, {"ann@acme.com"})},
                           bed.store);
  bed.store.saveAll(std::vector<Conversation>{
      Conversation("c-ann", "acc", "t", "S", {Person("Ann", "ann@acme.com")}, "", bed.at(-60),
                   false, ConversationState::needsYou, Actor::user(), {}, false, 1, false),
      Conversation("c-bo", "acc", "t2", "S", {Person("Bo", "bo@acme.com")}, "", bed.at(-60), false,
                   ConversationState::needsYou, Actor::user(), {}, false, 1, false)});
  granola.apply(bed.store);

  EXPECT_EQ(noteOn("past"), "lastweek");
  EXPECT_EQ(noteOn("tomorrow"), "lastweek");
  EXPECT_EQ(noteOn("hold"), std::nullopt);
  EXPECT_EQ(noteOn("nextweek"), std::nullopt);
  EXPECT_EQ(noteOn("future-own"), "future");
  std::map<std::string, std::string> chips;
  for (const auto& chip : bed.store.all<ContextChip>()) chips[chip.conversationId] = chip.text;
  // Seven days before May 1 is April 24. Bo's conversation gets no chip, since his note's date has
  // not come yet.
  EXPECT_EQ(chips, (std::map<std::string, std::string>{{"c-ann", "Notes from April 24"}}));

  // Unchanged notes are not saved again; a cleared cache removes the chips but keeps the notes.
  GranolaSource::saveCache({}, bed.store);
  // With the cache empty, apply still has to run over the conversations to take the old chips
  // away.
  granola.apply(bed.store);
  EXPECT_TRUE(bed.store.all<ContextChip>().empty());
  EXPECT_EQ(noteOn("past"), "lastweek");
}

// Granola's notes list as documented: notes changed after updated_after (deleted ones with
// deleted_at), 30 a page; a deleted note's own address answers 404.
TEST_F(GranolaMatchingTest, EditsAndDeletionsAtGranolaReachTheEventsAndChips) {
  // A note as Granola would hold it. The two times are kept apart because a deletion must count as
  // a change of its own.
  struct Stored {
    json note;
    std::string updatedAt;
    std::optional<std::string> deletedAt;
  };
  std::map<std::string, Stored> granolaNotes;
  // Stores or overwrites a note and clears any deletion. The scheduled start of 09:00 on April 30
  // is 25 hours before now, the same as the -90000 seconds of the events below.
  const auto put = [&](const std::string& id, const std::string& at, const std::string& summary) {
    json n = note(id, "2024-04-30T09:00:00Z");
    n["summary_text"] = summary;
    n["calendar_event"]["scheduled_start_time"] = "2024-04-30T09:00:00Z";
    granolaNotes[id] = {n, at, std::nullopt};
  };
  service.route("/v1/notes", [&](const Request& r) {
    const auto after = SourceText::date(r.query("updated_after"));
    json list = json::array();
    for (const auto& [id, stored] : granolaNotes) {
      // A deleted note is listed by the time of its deletion, so it shows up after the mark even
      // if its last edit is older.
      const std::string changed = stored.deletedAt.value_or(stored.updatedAt);
      if (after && !(*SourceText::date(changed) > *after)) continue;
      json summary = {
          {"id", id}, {"created_at", "2024-04-30T09:00:00Z"}, {"updated_at", stored.updatedAt}};
      if (stored.deletedAt) summary["deleted_at"] = *stored.deletedAt;
      list.push_back(summary);
    }
    return Answer::json(json{{"notes", list}, {"hasMore", false}}.dump());
  });
  const auto serveNote = [&](const std::string& id) {
    // The map is captured by reference so that later edits and deletions show in the answers. The
    // id is copied, because the route outlives the call that set it up.
    service.route("/v1/notes/" + id, [&granolaNotes, id](const Request&) {
      const auto& stored = granolaNotes.at(id);
      if (stored.deletedAt) return Answer::withStatus(404);
      return Answer::json(stored.note.dump());
    });
  };
  for (const std::string id : {"n1", "n2"}) {
    put(id, "2024-04-30T10:00:00Z", "Confidential " + id);
    serveNote(id);
  }
  auto meeting = [&](const std::string& id) {
    Event e = event(id, -90000, {"ann@acme.com"});
    e.externalEventId = "gcal-" + id;
    return e;
  };
  bed.store.saveAll(std::vector<Event>{meeting("n1"), meeting("n2")});
  bed.store.save(Conversation("c-ann", "acc", "t", "S", {Person("Ann", "ann@acme.com")}, "",
                              bed.at(-60), false, ConversationState::needsYou, Actor::user(), {},
                              false, 1, false));
  const auto summaryOn = [&](const std::string& eventId) -> std::optional<std::string> {
    const auto e = bed.store.get<Event>(eventId);
    return e && e->meetingNote ? std::optional(e->meetingNote->summary) : std::nullopt;
  };
  granola.poll(bed.store, {});
  ASSERT_EQ(summaryOn("n1"), "Confidential n1");
  ASSERT_EQ(summaryOn("n2"), "Confidential n2");
  // Two notes with Ann make one chip for her conversation, not two.
  ASSERT_EQ(bed.store.all<ContextChip>().size(), 1u);

  // n1 edited, n2 deleted at Granola.
  put("n1", "2024-05-01T09:30:00Z", "Edited n1");
  // The listing will now give n2 with a deleted_at, and its own address will answer 404.
  granolaNotes["n2"].deletedAt = "2024-05-01T09:40:00Z";
  granola.poll(bed.store, {});
  EXPECT_EQ(summaryOn("n1"), "Edited n1");
  EXPECT_EQ(summaryOn("n2"), std::nullopt);
  std::set<std::string> cached;
  for (const auto& n : GranolaSource::loadCache(bed.store)) cached.insert(n.id);
  EXPECT_EQ(cached, (std::set<std::string>{"n1"}));
  // One read for the first poll and one for the edit: a cached note is read again when its
  // updated_at has moved.
  EXPECT_EQ(service.requests("/v1/notes/n1").size(), 2u);

  // The last note gone, its chip goes too; a poll with nothing changed reads no note.
  granolaNotes["n1"].deletedAt = "2024-05-01T09:50:00Z";
  granola.poll(bed.store, {});
  EXPECT_EQ(summaryOn("n1"), std::nullopt);
  EXPECT_TRUE(bed.store.all<ContextChip>().empty());
  granola.poll(bed.store, {});
  // Still two: the deletion was learned from the list's deleted_at without asking for the note,
  // and the last poll found nothing to read.
  EXPECT_EQ(service.requests("/v1/notes/n1").size(), 2u);
}

// Granola's list with a note deleted for good: it leaves the list without a deleted_at mark and
// its own address answers 404. The list filters on created_after and updated_after, 30 a page.
TEST_F(GranolaMatchingTest, ANoteThatLeavesTheListLeavesItsEventAndChip) {
  std::map<std::string, json> granolaNotes;
  // Forty notes at thirty a page make the first listing take two pages. n7 alone fits the stored
  // meeting, n0 to n6 are with Bo, and the rest are with Ann, so they could feed her chip as well.
  for (int i = 0; i < 40; ++i) {
    const std::string id = "n" + std::to_string(i);
    // Only n7 was taken in the stored meeting.
    json n = note(id, "2024-04-30T06:00:00Z");
    n["summary_text"] = "Confidential " + id;
    if (i == 7) n["calendar_event"]["scheduled_start_time"] = "2024-04-30T09:00:00Z";
    if (i < 7) {  // the notes that stay were taken with someone else
      n["attendees"] = {{{"email", "bo@acme.com"}}};
      n["calendar_event"]["invitees"] = {{{"email", "bo@acme.com"}}};
    }
    granolaNotes[id] = n;
    service.route("/v1/notes/" + id, [&granolaNotes, id](const Request&) {
      // Erasing a note from the map is the deletion: its address answers 404 from then on and the
      // list no longer has it, with no mark left behind.
      if (!granolaNotes.contains(id)) return Answer::withStatus(404);
      return Answer::json(granolaNotes.at(id).dump());
    });
  }
  service.route("/v1/notes", [&](const Request& r) {
    const auto created = SourceText::date(r.query("created_after"));
    const auto updated = SourceText::date(r.query("updated_after"));
    std::vector<json> found;
    for (const auto& [id, n] : granolaNotes) {
      const auto at = SourceText::date(n["created_at"].get<std::string>());
      // Both filters are strict and compare created_at, which serves for updated_after too because
      // these notes are not edited.
      if ((created && !(*at > *created)) || (updated && !(*at > *updated))) continue;
      found.push_back(
          {{"id", id}, {"created_at", n["created_at"]}, {"updated_at", n["created_at"]}});
    }
    // The cursor is the index of the next note written as text: the first page covers 0 to 29 and
    // names "30", the second covers 30 to 39 and names none.
    const size_t from = r.query("cursor") ? std::stoul(*r.query("cursor")) : 0;
    const size_t to = std::min(found.size(), from + 30);
    json page = {{"notes", std::vector<json>(found.begin() + from, found.begin() + to)},
                 {"hasMore", to < found.size()}};
    if (to < found.size()) page["cursor"] = std::to_string(to);
    return Answer::json(page.dump());
  });
  Event meeting = event("n7", -90000, {"ann@acme.com"});
  meeting.externalEventId = "gcal-n7";
  bed.store.save(meeting);
  bed.store.save(Conversation("c-ann", "acc", "t", "S", {Person("Ann", "ann@acme.com")}, "",
                              bed.at(-60), false, ConversationState::needsYou, Actor::user(), {},
                              false, 1, false));
  const auto summaryOn = [&]() -> std::optional<std::string> {
    const auto e = bed.store.get<Event>("n7");
    return e && e->meetingNote ? std::optional(e->meetingNote->summary) : std::nullopt;
  };
  const auto cached = [&] { return GranolaSource::loadCache(bed.store).size(); };
  granola.poll(bed.store, {});
  ASSERT_EQ(summaryOn(), "Confidential n7");
  ASSERT_EQ(cached(), 40u);
  ASSERT_EQ(bed.store.all<ContextChip>().size(), 1u);

  // Deleted for good: a poll soon after does not know yet.
  for (int i = 7; i < 40; ++i) granolaNotes.erase("n" + std::to_string(i));
  // A listing of changes cannot show this: a note that is gone looks the same as one that did not
  // change. The event therefore keeps its note for now.
  bed.clock.advance(GranolaSource::interval);
  granola.poll(bed.store, {});
  EXPECT_EQ(summaryOn(), "Confidential n7");

  // Within the hour the whole list of the cached notes' time is read, and they leave.
  const size_t listed = service.requests("/v1/notes").size();
  // Together with the step before, this puts the clock exactly listCheckInterval past the first
  // poll, when the full check is due.
  bed.clock.advance(GranolaSource::listCheckInterval - GranolaSource::interval);
  granola.poll(bed.store, {});
  EXPECT_EQ(summaryOn(), std::nullopt);
  // n0 to n6 are still in the list and stay. The others are dropped because the whole listing
  // covers their time and does not name them.
  EXPECT_EQ(cached(), 7u);
  for (const auto& chip : bed.store.all<ContextChip>()) EXPECT_NE(chip.conversationId, "c-ann");
  const auto requests = service.requests("/v1/notes");
  EXPECT_EQ(requests.size(), listed + 2);  // the poll's own listing and the whole one
  // The whole listing has to filter by creation. With updated_after it would leave out unchanged
  // notes, and these would be taken for deleted.
  EXPECT_TRUE(requests.back().query("created_after").has_value());
  EXPECT_FALSE(requests.back().query("updated_after").has_value());
}

TEST_F(GranolaMatchingTest, AnUnreadableCacheEntryCostsOnlyThatNote) {
  bed.store.setValue(
      R"([{"id":"x"},{"id":"ok","title":"T","date":0,"createdAt":0,"summary":"","people":[]}])",
      "granola.notes");
  LogCapture log;
  // The first entry has nothing but an id and is logged and passed over; the second is complete
  // and survives it.
  const auto cache = GranolaSource::loadCache(bed.store);
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache[0].id, "ok");
  // A stored 0 reads as 978307200, which is January 1, 2001 UTC: the cache counts seconds from
  // that day, while the high-water mark counts from 1970.
  EXPECT_EQ(toSeconds(cache[0].date), 978307200);
  EXPECT_TRUE(log.contains("granola note cache entry unreadable"));
  // Valid JSON that is not a list gives an empty cache and no exception.
  bed.store.setValue("{}", "granola.notes");
  EXPECT_TRUE(GranolaSource::loadCache(bed.store).empty());
}

}  // namespace
}  // namespace norl
