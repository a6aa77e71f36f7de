// The roads that write a Google event, through the workspace as the window and the agent tools
// call it, against the strict Google Calendar stand-in (etags, If-Match and 412, client-chosen
// ids and 409, 410 for deleted events): each writes only the fields its own change made, over
// what Google holds now.
#include <gtest/gtest.h>

#include "core/models/AgentRecord.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/MainQueue.h"
#include "core/workspace/Workspace.h"
#include "providers/google/GoogleCalendarProvider.h"
#include "providers/google/support/FakeCalendar.h"

namespace norl::testing {
namespace {

using google::GoogleAPI;
using google::GoogleCalendarProvider;
using nlohmann::json;

constexpr const char* kCal = "me@example.org";

struct WritesBed {
  FixedClock clock{dateFromSeconds(1'800'000'000)};  // 2027-01-15T08:00:00Z
  ManualMainQueue queue{clock};
  NorlStore store{":memory:", queue};
  FakeCalendar google;
  std::vector<double> backoffs;  // the client's waits before another try; none is slept
  std::function<void()> onBackoff;
  std::shared_ptr<GoogleCalendarProvider> provider = std::make_shared<GoogleCalendarProvider>(
      "acct",
      std::make_shared<const GoogleAPI>(std::make_shared<google::HttpSession>(),
                                        std::make_shared<google::StaticAccessToken>("tok"), nullptr,
                                        Log::calendar,
                                        [this](double seconds, std::stop_token) {
                                          backoffs.push_back(seconds);
                                          if (onBackoff) onBackoff();
                                        }),
      google.base(), clock);
  ProviderRegistry registry;
  Workspace workspace{store, registry, clock};
  CalendarInfo cal;
  const Actor agent = Actor::agent("a1", "Helper");

  WritesBed() {
    store.save(Account("acct", AccountKind::google, kCal, "Work", AccountColor::personal,
                       AccountStatus::ok, clock.now()));
    store.save(AgentRecord("a1", "Helper", AgentClient::claudeCode, AgentLevel::send,
                           std::string(64, 'a'), false, clock));
    registry.makeCalendars = [this](const Account&) {
      return std::vector<std::shared_ptr<CalendarProvider>>{provider};
    };
    google.calendars.push_back(json{{"id", kCal}, {"summary", kCal}, {"primary", true}});
    json budget{{"id", "g1"},
                {"status", "confirmed"},
                {"summary", "Budget"},
                {"location", "Room 1"},
                {"start", {{"dateTime", "2027-01-16T10:00:00Z"}}},
                {"end", {{"dateTime", "2027-01-16T11:00:00Z"}}},
                {"attendees", json::array({{{"email", "ana@x.com"}}})}};
    google.put(kCal, budget);
    provider->sync(store, {});
    cal = store.all<CalendarInfo>().at(0);
    google.clearCalls();
  }
  Event stored(const std::string& providerId = "g1") {
    for (const auto& e : store.children<Event>(cal.id))
      if (e.providerId == providerId) return e;
    throw std::runtime_error("not stored");
  }
  json atGoogle(const std::string& id = "g1") { return *google.event(kCal, id); }
  // Changes the event at Google as another of the owner's devices would.
  void changeAtGoogle(const std::function<void(json&)>& change, const std::string& id = "g1") {
    json e = atGoogle(id);
    change(e);
    google.put(kCal, e);
  }
  std::string newestActivity() { return store.all<ActivityEntry>(true, 1).at(0).id; }
  std::vector<FakeRequest> writes() {
    std::vector<FakeRequest> out;
    for (const auto& r : google.server.requests())
      if (r.method != "GET") out.push_back(r);
    return out;
  }
};

struct FieldChange {
  const char* name;
  std::function<void(Event&)> edit;        // the change undone
  std::function<void(json&)> meanwhile;    // another field changed at Google since
  json undoBody;                           // exactly what the undo sends
  std::function<void(const json&)> check;  // Google's event after the undo
};

// An edit (by the owner, or by an agent and undone by the owner from Activity) is undone at
// Google as a change of its own: only the fields that edit wrote, with If-Match, over what Google
// holds now, so what changed at Google since stays.
TEST(GoogleCalendarWrites, UndoOfAnEditSendsBackOnlyWhatTheEditWrote) {
  const FieldChange cases[] = {
      {"title", [](Event& e) { e.title = "Budget 2027"; },
       [](json& g) { g["location"] = "Room 9"; }, json{{"summary", "Budget"}},
       [](const json& g) {
         EXPECT_EQ(g["summary"], "Budget");
         EXPECT_EQ(g["location"], "Room 9");
       }},
      {"time",
       [](Event& e) {
         e.start = addSeconds(e.start, 3600);
         e.end = addSeconds(e.end, 3600);
       },
       [](json& g) { g["summary"] = "Budget (moved)"; },
       json{{"start", {{"dateTime", "2027-01-16T10:00:00Z"}}},
            {"end", {{"dateTime", "2027-01-16T11:00:00Z"}}}},
       [](const json& g) {
         EXPECT_EQ(g["start"]["dateTime"], "2027-01-16T10:00:00Z");
         EXPECT_EQ(g["summary"], "Budget (moved)");
       }},
      {"room", [](Event& e) { e.location = "Room 4"; },
       [](json& g) { g["start"]["dateTime"] = "2027-01-16T09:00:00Z"; },
       json{{"location", "Room 1"}},
       [](const json& g) {
         EXPECT_EQ(g["location"], "Room 1");
         EXPECT_EQ(g["start"]["dateTime"], "2027-01-16T09:00:00Z");
       }},
  };
  for (const auto& c : cases) {
    for (const bool byAgent : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byAgent ? " by an agent" : " by the owner"));
      WritesBed bed;
      Event edited = bed.stored();
      c.edit(edited);
      (void)bed.workspace.saveEvent(edited, byAgent ? bed.agent : Actor::user());
      const std::string entry = bed.newestActivity();
      bed.changeAtGoogle(c.meanwhile);
      bed.provider->sync(bed.store, {});  // Norl has seen it, or not: the undo is the same
      bed.google.clearCalls();

      bed.workspace.undo(entry, Actor::user());
      const auto writes = bed.writes();
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0].method, "PATCH");
      EXPECT_TRUE(writes[0].header("if-match"));
      EXPECT_EQ(json::parse(writes[0].body), c.undoBody);
      c.check(bed.atGoogle());
      EXPECT_TRUE(bed.store.get<ActivityEntry>(entry)->undone);
      // Norl shows Google's event: the undone field back, the other change kept.
      bed.provider->sync(bed.store, {});
      const Event now = bed.stored();
      EXPECT_EQ(now.title, bed.atGoogle()["summary"].get<std::string>());
      EXPECT_EQ(now.location.value_or(""), bed.atGoogle()["location"].get<std::string>());
    }
  }
}

// A guest an agent added is taken away again by the undo; the one invited at Google since stays.
TEST(GoogleCalendarWrites, UndoOfAddedGuestRemovesOnlyThatGuest) {
  WritesBed bed;
  Event edited = bed.stored();
  edited.attendees.push_back(
      Attendee{Person("Bo", "bo@x.com"), InviteResponse::needsAction, false});
  (void)bed.workspace.saveEvent(edited, Actor::user());
  const std::string entry = bed.newestActivity();
  bed.changeAtGoogle([](json& g) { g["attendees"].push_back({{"email", "cy@x.com"}}); });
  bed.google.clearCalls();
  bed.workspace.undo(entry, Actor::user());
  std::vector<std::string> guests;
  const json now = bed.atGoogle();
  for (const auto& a : now["attendees"]) guests.push_back(a["email"]);
  EXPECT_EQ(guests, (std::vector<std::string>{"ana@x.com", "cy@x.com"}));
  EXPECT_EQ(bed.writes().at(0).param("sendUpdates"), "all");
}

// An undo Google did not take (it refuses connections) is not marked done: the owner can undo
// again, and then it goes.
TEST(GoogleCalendarWrites, AnUndoGoogleDidNotTakeCanBeTriedAgain) {
  WritesBed bed;
  Event edited = bed.stored();
  edited.title = "Budget 2027";
  (void)bed.workspace.saveEvent(edited, Actor::user());
  const std::string entry = bed.newestActivity();
  bed.google.server.refuseConnections(true);
  EXPECT_THROW(bed.workspace.undo(entry, Actor::user()), ProviderError);
  EXPECT_FALSE(bed.store.get<ActivityEntry>(entry)->undone);
  EXPECT_EQ(bed.stored().title, "Budget 2027");
  bed.google.server.refuseConnections(false);
  bed.workspace.undo(entry, Actor::user());
  EXPECT_EQ(bed.atGoogle()["summary"], "Budget");
  EXPECT_EQ(bed.stored().title, "Budget");
}

// Approving an agent's held invitation sends the agent's own change (a new guest) over the event
// as Google holds it now: the title, time and room changed at Google meanwhile stay, and the new
// guest is invited to the new time.
TEST(GoogleCalendarWrites, ApprovalSendsOnlyTheAgentsChangeOverGooglesEvent) {
  WritesBed bed;
  bed.store.updateSettings([](AppSettings& s) {
    s.rules.askBeforeSend = false;
    s.rules.newRecipientsWait = true;
  });
  Event proposed = bed.stored();
  proposed.attendees.push_back(
      Attendee{Person("New", "new@x.com"), InviteResponse::needsAction, false});
  const Event held = bed.workspace.saveEvent(proposed, bed.agent);
  ASSERT_TRUE(held.pendingApproval());
  EXPECT_TRUE(bed.writes().empty());

  bed.changeAtGoogle([](json& g) {
    g["summary"] = "Budget review";
    g["location"] = "Room 7";
    g["start"]["dateTime"] = "2027-01-16T14:00:00Z";
    g["end"]["dateTime"] = "2027-01-16T15:00:00Z";
  });
  bed.provider->sync(bed.store, {});
  bed.google.clearCalls();

  const Event sent = bed.workspace.approveEvent(held.id);
  const auto writes = bed.writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].method, "PATCH");
  EXPECT_TRUE(writes[0].header("if-match"));
  EXPECT_EQ(writes[0].param("sendUpdates"), "all");
  const json body = json::parse(writes[0].body);
  EXPECT_EQ(body.size(), 1u) << body.dump();
  ASSERT_TRUE(body.contains("attendees"));
  EXPECT_EQ(body["attendees"].size(), 2u);
  const json g = bed.atGoogle();
  EXPECT_EQ(g["summary"], "Budget review");
  EXPECT_EQ(g["location"], "Room 7");
  EXPECT_EQ(g["start"]["dateTime"], "2027-01-16T14:00:00Z");
  EXPECT_EQ(sent.title, "Budget review");
  EXPECT_FALSE(bed.store.get<Event>(held.id));

  // Its undo takes away the guest it added, and nothing else.
  bed.google.clearCalls();
  bed.workspace.undo(bed.newestActivity(), Actor::user());
  EXPECT_EQ(json::parse(bed.writes().at(0).body),
            json({{"attendees", json::array({{{"email", "ana@x.com"}}})}}));
  EXPECT_EQ(bed.atGoogle()["summary"], "Budget review");
}

// An answer to an invitation, the owner's or an agent's held one once approved, sends only the
// owner's own response, with If-Match, over the event as Google holds it now: a title changed
// there meanwhile, which Norl has not read yet, stays.
TEST(GoogleCalendarWrites, AnAnswerSendsOnlyTheOwnersResponseOverGooglesEvent) {
  for (const bool byAgent : {false, true}) {
    SCOPED_TRACE(byAgent ? "an agent's answer, approved" : "the owner's answer");
    WritesBed bed;
    bed.store.updateSettings([](AppSettings& s) { s.rules.askBeforeSend = true; });
    bed.changeAtGoogle([](json& g) {
      g["attendees"] = json::array({{{"email", "boss@x.com"}, {"organizer", true}},
                                    {{"email", kCal}, {"responseStatus", "needsAction"}},
                                    {{"email", "ana@x.com"}, {"responseStatus", "tentative"}}});
    });
    bed.provider->sync(bed.store, {});
    const std::string id = bed.stored().id;
    if (byAgent) {
      EXPECT_TRUE(bed.workspace.respond(id, InviteResponse::accepted, bed.agent));
      EXPECT_TRUE(bed.writes().empty());
    }
    bed.changeAtGoogle([](json& g) { g["summary"] = "Budget, moved upstairs"; });
    bed.google.clearCalls();

    if (byAgent)
      (void)bed.workspace.approveEvent(id);
    else
      EXPECT_FALSE(bed.workspace.respond(id, InviteResponse::accepted, Actor::user()));
    const auto writes = bed.writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].method, "PATCH");
    EXPECT_TRUE(writes[0].header("if-match"));
    const json body = json::parse(writes[0].body);
    EXPECT_EQ(body.size(), 1u) << body.dump();
    const json g = bed.atGoogle();
    EXPECT_EQ(g["summary"], "Budget, moved upstairs");
    EXPECT_EQ(g["attendees"][1]["responseStatus"], "accepted");
    EXPECT_EQ(g["attendees"][2]["responseStatus"], "tentative");
    EXPECT_EQ(g["attendees"][0], json({{"email", "boss@x.com"}, {"organizer", true}}));
  }
}

}  // namespace
}  // namespace norl::testing

namespace norl::testing {
namespace {

struct Blink {
  const char* name;
  std::function<void(WritesBed&)> arrange;  // what becomes of the create and its tries
};

// Google makes the event, then its answer is lost and the tries meet refused connections, or 503s.
// The event is kept under its id, shown as not yet at Google, and the next pass makes it once:
// no second event at Google or in Norl, the guest invited once, whoever saved it.
TEST(GoogleCalendarWrites, ANewEventIsMadeOnceWhenTheNetworkBlinks) {
  const Blink blinks[] = {
      {"refused connections",
       [](WritesBed& bed) {
         bed.google.createFaults = 1;
         // From the first wait on: the answer was lost, so Google has made it.
         bed.onBackoff = [&bed] { bed.google.server.refuseConnections(true); };
       }},
      {"500 after acting, then 503s",
       [](WritesBed& bed) {
         bed.google.createFaults = 1;
         bed.google.createFault = FakeCalendar::CreateFault::serverError;
         bed.google.beforeAnswer = [&bed](const FakeRequest& r) {
           if (r.method != "POST" || bed.google.createFaults == 0) return;
           for (int i = 0; i < GoogleAPI::kTransientRetries; ++i)
             bed.google.server.enqueue(503, R"({"error":{"code":503,"message":"Unavailable"}})");
         };
       }},
  };
  for (const auto& blink : blinks) {
    for (const bool byAgent : {false, true}) {
      SCOPED_TRACE(std::string(blink.name) + (byAgent ? ", an agent's save" : ", the owner's"));
      WritesBed bed;
      // The agent's invitation goes without the owner's approval.
      bed.store.updateSettings([](AppSettings& s) { s.rules.newRecipientsWait = false; });
      blink.arrange(bed);
      Event lunch("lunch", bed.cal.id, "", "Lunch", dateFromSeconds(1'800'100'000),
                  dateFromSeconds(1'800'103'600), false,
                  {Attendee{Person("Ana", "ana@x.com"), InviteResponse::needsAction, false}},
                  std::nullopt, false);
      const Event kept = bed.workspace.saveEvent(lunch, byAgent ? bed.agent : Actor::user());
      bed.google.beforeAnswer = nullptr;
      bed.onBackoff = nullptr;
      bed.google.server.refuseConnections(false);
      EXPECT_TRUE(kept.waitsForServer());
      ASSERT_TRUE(bed.store.get<Event>("lunch"));
      EXPECT_TRUE(bed.store.get<Event>("lunch")->waitsForServer());
      const std::string googleId = GoogleCalendarProvider::googleEventId("lunch");
      EXPECT_TRUE(bed.google.event(kCal, googleId)) << "Google made it before the blink";

      bed.provider->sync(bed.store, {});
      const Event made = *bed.store.get<Event>("lunch");
      EXPECT_FALSE(made.waitsForServer());
      EXPECT_EQ(made.providerId, googleId);
      size_t lunches = 0;
      for (const auto& e : bed.store.children<Event>(bed.cal.id)) lunches += e.title == "Lunch";
      EXPECT_EQ(lunches, 1u);
      // Made once, so the guest is invited once; nothing is sent again.
      bed.google.clearCalls();
      bed.provider->sync(bed.store, {});
      EXPECT_TRUE(bed.writes().empty());
    }
  }
}

// An agent that saves its new event again (a change, or the same fields once more) while it still
// waits for Google, before or after the network comes back, changes that one event: Google makes
// it once, under the id it was first sent with, with the agent's latest fields.
TEST(GoogleCalendarWrites, AnAgentsSaveOfAWaitingEventDoesNotMakeASecond) {
  for (const bool stillDown : {true, false}) {
    SCOPED_TRACE(stillDown ? "saved again while Google is unreachable" : "saved again after");
    WritesBed bed;
    bed.store.updateSettings([](AppSettings& s) { s.rules.newRecipientsWait = false; });
    bed.google.createFaults = 1;
    bed.onBackoff = [&bed] { bed.google.server.refuseConnections(true); };
    Event lunch("lunch", bed.cal.id, "", "Lunch", dateFromSeconds(1'800'100'000),
                dateFromSeconds(1'800'103'600), false,
                {Attendee{Person("Ana", "ana@x.com"), InviteResponse::needsAction, false}},
                std::nullopt, false);
    const Event kept = bed.workspace.saveEvent(lunch, bed.agent);
    ASSERT_TRUE(kept.waitsForServer());
    bed.onBackoff = nullptr;
    if (!stillDown) bed.google.server.refuseConnections(false);

    Event again = *bed.store.get<Event>("lunch");
    again.title = "Team lunch";
    const Event saved = bed.workspace.saveEvent(again, bed.agent);
    EXPECT_EQ(saved.id, "lunch");
    EXPECT_EQ(saved.waitsForServer(), stillDown);
    bed.google.server.refuseConnections(false);
    bed.provider->sync(bed.store, {});
    bed.provider->sync(bed.store, {});

    const std::string googleId = GoogleCalendarProvider::googleEventId("lunch");
    for (const auto& r : bed.google.server.requests())
      if (r.method == "POST") EXPECT_EQ(json::parse(r.body)["id"], googleId);
    ASSERT_TRUE(bed.google.event(kCal, googleId));
    EXPECT_EQ(bed.atGoogle(googleId)["summary"], "Team lunch");
    size_t lunches = 0;
    for (const auto& e : bed.store.children<Event>(bed.cal.id))
      lunches += e.title.find("unch") != std::string::npos;
    EXPECT_EQ(lunches, 1u);
    EXPECT_FALSE(bed.store.get<Event>("lunch")->waitsForServer());
  }
}

// A new event whose creation Google carried out while its answer was lost, then deleted at Google
// from another of the owner's devices before Norl heard back: the next pass finds it deleted and
// lets it go, instead of making it again under a new id and inviting its guest a second time.
TEST(GoogleCalendarWrites, AWaitingEventDeletedAtGoogleIsNotMadeAgain) {
  WritesBed bed;
  bed.google.createFaults = 1;
  bed.onBackoff = [&bed] { bed.google.server.refuseConnections(true); };
  Event lunch("lunch", bed.cal.id, "", "Lunch", dateFromSeconds(1'800'100'000),
              dateFromSeconds(1'800'103'600), false,
              {Attendee{Person("Ana", "ana@x.com"), InviteResponse::needsAction, false}},
              std::nullopt, false);
  ASSERT_TRUE(bed.workspace.saveEvent(lunch, Actor::user()).waitsForServer());
  bed.onBackoff = nullptr;
  bed.google.server.refuseConnections(false);
  const std::string googleId = GoogleCalendarProvider::googleEventId("lunch");
  ASSERT_TRUE(bed.google.event(kCal, googleId));
  bed.google.cancel(kCal, googleId);

  bed.google.clearCalls();
  bed.provider->sync(bed.store, {});
  // Tried under its own id only, which Google refuses as taken.
  for (const auto& r : bed.writes())
    if (r.method == "POST") EXPECT_EQ(json::parse(r.body)["id"], googleId);
  EXPECT_EQ(bed.atGoogle(googleId)["status"], "cancelled");
  EXPECT_FALSE(bed.store.get<Event>("lunch"));
  for (const auto& e : bed.store.children<Event>(bed.cal.id)) EXPECT_NE(e.title, "Lunch");
  bed.provider->sync(bed.store, {});
  EXPECT_FALSE(bed.store.get<Event>("lunch"));
}

// Deleting a new event that waits for Google while Google cannot be reached: it goes at once and
// its deletion waits like any change; the next pass deletes what a lost try may have made and
// makes nothing, so its guest is not invited.
TEST(GoogleCalendarWrites, DeletingAWaitingEventWhileOfflineWaitsForGoogle) {
  for (const bool madeAtGoogle : {false, true}) {
    SCOPED_TRACE(madeAtGoogle ? "a lost try made it at Google" : "never reached Google");
    WritesBed bed;
    if (madeAtGoogle) {
      bed.google.createFaults = 1;
      bed.onBackoff = [&bed] { bed.google.server.refuseConnections(true); };
    } else {
      bed.google.server.refuseConnections(true);
    }
    Event lunch("lunch", bed.cal.id, "", "Lunch", dateFromSeconds(1'800'100'000),
                dateFromSeconds(1'800'103'600), false,
                {Attendee{Person("Ana", "ana@x.com"), InviteResponse::needsAction, false}},
                std::nullopt, false);
    ASSERT_TRUE(bed.workspace.saveEvent(lunch, Actor::user()).waitsForServer());
    bed.onBackoff = nullptr;
    bed.google.server.refuseConnections(true);
    EXPECT_NO_THROW(bed.workspace.deleteEvent("lunch", Actor::user()));
    EXPECT_FALSE(bed.store.get<Event>("lunch"));

    bed.google.server.refuseConnections(false);
    bed.google.clearCalls();
    bed.provider->sync(bed.store, {});
    for (const auto& r : bed.writes()) EXPECT_NE(r.method, "POST") << r.path;
    const std::string googleId = GoogleCalendarProvider::googleEventId("lunch");
    const auto atGoogle = bed.google.event(kCal, googleId);
    EXPECT_TRUE(!atGoogle || (*atGoogle)["status"] == "cancelled");
    for (const auto& e : bed.store.children<Event>(bed.cal.id)) EXPECT_NE(e.title, "Lunch");
    bed.google.clearCalls();
    bed.provider->sync(bed.store, {});
    EXPECT_TRUE(bed.writes().empty()) << "the deletion went once";
  }
}

// A waiting event Google refuses for good is marked so and no longer sent; deleting one that Google
// may have made removes it there by the id it was made under.
TEST(GoogleCalendarWrites, AWaitingEventGoogleRefusesIsKeptAndMarked) {
  WritesBed bed;
  bed.google.server.refuseConnections(true);
  Event call("call", bed.cal.id, "", "Call", dateFromSeconds(1'800'100'000),
             dateFromSeconds(1'800'103'600), false, {}, std::nullopt, false);
  (void)bed.workspace.saveEvent(call, Actor::user());
  bed.google.server.refuseConnections(false);
  bed.google.server.enqueue(400, R"({"error":{"code":400,"message":"Invalid start time."}})");
  bed.provider->sendWaiting(bed.cal, bed.store);
  const Event refused = *bed.store.get<Event>("call");
  EXPECT_TRUE(refused.waitsForServer());
  EXPECT_EQ(refused.serverRefusal, "Google returned 400: Invalid start time.");
  bed.google.clearCalls();
  bed.provider->sync(bed.store, {});
  for (const auto& r : bed.writes()) EXPECT_NE(r.method, "POST");
  EXPECT_TRUE(bed.store.get<Event>("call"));

  bed.workspace.deleteEvent("call", Actor::user());
  EXPECT_FALSE(bed.store.get<Event>("call"));
  const auto deletes = bed.writes();
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].method, "DELETE");
  EXPECT_NE(deletes[0].path.find(GoogleCalendarProvider::googleEventId("call")), std::string::npos);
}

}  // namespace
}  // namespace norl::testing
