/*
 * Polls an IntercomSource against a fake HTTP service and checks what it leaves in the store and
 * which requests it sent. Tests set up routes, poll, then read today items, context chips and
 * stored values back. Simple cases answer a search with a fixed list whatever the query says, so
 * the source's own filtering is exercised. The busy-workspace case uses IntercomSearch instead,
 * which evaluates the query, sorts and pages, so the query itself is exercised. The last test
 * calls the static functions for token validation, host choice and inbox links without a poll.
 */
#include "sources/intercom/IntercomSource.h"

#include <gtest/gtest.h>

#include "core/models/Account.h"
#include "core/models/ContextChip.h"
#include "core/util/Log.h"
#include "sources/SourceState.h"
#include "sources/TodayItemSync.h"
#include "sources/support/FakeHttpService.h"
#include "sources/support/SourceBed.h"

namespace norl {
namespace {

using test::FakeHttpService;
using Answer = FakeHttpService::Answer;
using Request = FakeHttpService::Request;
using json = nlohmann::json;

class IntercomSourceTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the source is constructed before the token and settings
  // exist and has to look them up when it polls. Tests rely on this when they change settings
  // between two polls.
  void SetUp() override {
    bed.credentials->setToken("tok", SourceKind::intercom);
    bed.store.updateSettings([this](AppSettings& s) {
      s.sources.intercomEnabled = true;
      s.sources.intercomHost = service.url("/us");
      s.sources.intercomAdminId = "42";
      s.sources.intercomAppId = "app1";
    });
  }
  // Gives each region its own path prefix on the one fake service, so the path of a request shows
  // which region was called. The configured host above equals the "us" entry.
  SourceContext context() {
    SourceContext c = bed.context();
    c.hosts["intercom.us"] = service.url("/us");
    c.hosts["intercom.eu"] = service.url("/eu");
    c.hosts["intercom.au"] = service.url("/au");
    return c;
  }
  // An open conversation that waits for the team, has no parts and names no assignee, which counts
  // as unassigned. The merge is shallow: a key in extra replaces the whole default value, so
  // passing conversation_parts would drop the nested default rather than add to it.
  static json conversation(const std::string& id, json extra = json::object()) {
    json c = {{"id", id},
              {"state", "open"},
              {"waiting_since", 1714550000},
              {"updated_at", 5},
              {"conversation_parts", {{"conversation_parts", json::array()}}}};
    c.update(extra);
    return c;
  }
  // The handler ignores the query, so the owner's listing and the unassigned one both receive
  // these same rows. It captures the list by value because it runs after this function has
  // returned.
  void search(std::vector<json> conversations) {
    service.route("/us/conversations/search", [conversations](const Request&) {
      return Answer::json(
          json{{"type", "conversation.list"}, {"conversations", conversations}}.dump());
    });
  }
  // Keyed by conversation id and read from the store on each call, so a test has to call it again
  // after another poll.
  std::map<std::string, TodayItem> items() {
    return TodayItemSync::existing(SourceKind::intercom, bed.store);
  }
  // The type argument is the author's type, such as "user", "lead" or "admin"; part_type is
  // "comment" for all of them.
  static json part(const std::string& type, const std::string& body, int64_t at) {
    return {
        {"part_type", "comment"}, {"body", body}, {"created_at", at}, {"author", {{"type", type}}}};
  }

  test::SourceBed bed;
  FakeHttpService service;
  // Must stay below bed and service: members are initialized in declaration order, and context()
  // uses both.
  IntercomSource intercom{context()};
};

// A contact deleted or merged answers 404: its conversation shows without it, and the poll
// goes on (it failed every cycle before).
TEST_F(IntercomSourceTest, AContactThatIsGoneIsSkipped) {
  json gone = conversation("1");
  gone["contacts"] = {{"contacts", json::array({{{"id", "c-gone"}}})}};
  // With the contact gone, the author of the opening message is the remaining source for a title,
  // hence the email address expected below.
  gone["source"] = {{"body", "Hi"}, {"author", {{"type", "user"}, {"email", "old@x.com"}}}};
  search({gone});
  service.route("/us/contacts/c-gone", [](const Request&) { return Answer::withStatus(404); });
  EXPECT_EQ(intercom.poll(bed.store, {}), 120);
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(items().at("1").title, "old@x.com");
  // Nothing may be stored for a failed lookup, or a later poll would take it for a known contact.
  EXPECT_EQ(bed.store.value("intercom.contact.c-gone"), std::nullopt);
}

TEST_F(IntercomSourceTest, ConversationsWaitingForTheTeamBecomeItemsAndChips) {
  bed.store.save(Account("acc", AccountKind::google, "me@example.com", "Me", AccountColor::work,
                         AccountStatus::ok, bed.at(0)));
  auto mail = [&](const std::string& id, const std::string& email) {
    return Conversation(id, "acc", id, "S", {Person("", email)}, "", bed.at(-60), false,
                        ConversationState::needsYou, Actor::user(), {}, false, 1, false);
  };
  bed.store.saveAll(std::vector<Conversation>{
      mail("m-ann", "ann@x.com"), mail("m-bob", "bob@x.com"), mail("m-cy", "cy@x.com")});
  const json annContacts = {{"contacts", json::array({{{"id", "c-ann"}}})}};
  json first = conversation("1");
  first["contacts"] = annContacts;
  first["statistics"] = {{"last_contact_reply_at", 1714556000}};
  // Pins which part becomes the detail line. The admin's part at 20 is the newest but is the
  // team's own, so it is passed over. The two customer parts tie at 10 and the later in the list
  // wins, with tags removed and the entity decoded: "later & last".
  first["conversation_parts"]["conversation_parts"] =
      json::array({part("user", "<p>first</p>", 10), part("admin", "ours", 20),
                   part("lead", "<b>later</b> &amp; last", 10)});
  json eight = conversation("8");
  eight["source"] = {{"body", "<p>Hello?</p>"},
                     {"author", {{"type", "contact"}, {"email", "Bob@X.com"}}}};
  json nine = conversation("9");
  nine["contacts"] = {{"contacts", json::array({{{"id", "c-hidden"}}})}};
  // A row without its parts makes the poll fetch the conversation itself. That answer holds only
  // an admin part, and the contact is refused with 403, so the title falls back to "Customer".
  nine.erase("conversation_parts");
  // Kept are 1, 2, 3, 8 and 9: unassigned as a missing key or as 0, or assigned to the owner,
  // "42". Dropped are 4 (admin 7), 5 (snoozed), and 6 and 7 (waiting_since zero or null). As the
  // fixed answer applies no filter, the source must drop these itself.
  search({first, conversation("2", {{"admin_assignee_id", 0}, {"contacts", annContacts}}),
          conversation("3", {{"admin_assignee_id", "42"}, {"contacts", annContacts}}),
          conversation("4", {{"admin_assignee_id", 7}}), conversation("5", {{"state", "snoozed"}}),
          conversation("6", {{"waiting_since", 0}}),
          conversation("7", {{"waiting_since", nullptr}, {"admin_assignee_id", nullptr}}), eight,
          nine});
  service.route("/us/contacts/c-ann", [](const Request&) {
    return Answer::json(R"({"type":"contact","name":"Ann Lee","email":"ANN@x.com"})");
  });
  service.route("/us/contacts/c-hidden", [](const Request&) { return Answer::withStatus(403); });
  service.route("/us/conversations/9", [](const Request&) {
    json full = conversation("9");
    full["conversation_parts"]["conversation_parts"] = json::array({part("admin", "x", 1)});
    return Answer::json(full.dump());
  });
  LogCapture log;
  EXPECT_EQ(intercom.poll(bed.store, {}), 120);

  const auto all = items();
  EXPECT_EQ(all.size(), 5u);
  for (const char* gone : {"4", "5", "6", "7"}) EXPECT_FALSE(all.contains(gone)) << gone;
  EXPECT_EQ(all.at("1").title, "Ann Lee");
  EXPECT_EQ(all.at("1").detail, "later & last");
  EXPECT_EQ(all.at("1").url, "https://app.intercom.com/a/inbox/app1/inbox/conversation/1");
  // The contact's last reply, 1714556000, takes precedence over waiting_since, 1714550000.
  EXPECT_EQ(toSeconds(all.at("1").createdAt), 1714556000);
  EXPECT_EQ(all.at("2").detail, "Waiting for a reply");
  EXPECT_EQ(all.at("8").title, "Bob@X.com");
  EXPECT_EQ(all.at("8").detail, "Hello?");
  EXPECT_EQ(all.at("9").title, "Customer");
  EXPECT_TRUE(log.contains("intercom contact c-hidden not readable (HTTP 403)"));
  EXPECT_EQ(bed.store.value("intercom.contact.c-hidden"), std::nullopt);

  std::map<std::string, std::string> chips;
  for (const auto& chip : bed.store.all<ContextChip>()) chips[chip.conversationId] = chip.text;
  EXPECT_EQ(chips, (std::map<std::string, std::string>{{"m-ann", "3 open conversations"},
                                                       {"m-bob", "1 open conversation"}}));
  const auto search0 = json::parse(service.requests("/us/conversations/search")[0].body);
  // The second filter of the group is the waiting_since bound: greater than 0 leaves out
  // conversations nobody waits in.
  EXPECT_EQ(search0["query"]["value"][1]["value"], 0);
  EXPECT_FALSE(search0["pagination"].contains("starting_after"));
  EXPECT_EQ(service.requests("/us/conversations/search")[0].header("intercom-version"), "2.11");

  // Nothing changed: contacts and lines come from the store.
  const size_t before = service.requests().size();
  // Conversation 9 still arrives without parts, yet it may not be fetched again, since its
  // updated_at is unchanged.
  intercom.poll(bed.store, {});
  // The two searches (the owner's, the unassigned) and the hidden contact again.
  EXPECT_EQ(service.requests().size(), before + 3);

  // An empty answer resolves every item and removes every chip.
  search({});
  intercom.poll(bed.store, {});
  for (const auto& [id, item] : items()) EXPECT_TRUE(item.resolved) << id;
  EXPECT_TRUE(bed.store.all<ContextChip>().empty());
}

// Listings that never end: the owner's stops at its bound, the unassigned queue at its newest
// 200, and a row older than what was read stays.
TEST_F(IntercomSourceTest, EachListingStopsAtItsBound) {
  // Dated 1714000000, well before the rows served below, which start at 1714499999 and go back one
  // second per page.
  TodayItemSync::upsert(
      {{"old", "Customer", "", "Reply", std::nullopt, dateFromSeconds(1714000000)}},
      SourceKind::intercom, bed.store, bed.at(0));
  std::map<std::string, int> pages;
  service.route("/us/conversations/search", [&pages](const Request& r) {
    const json body = json::parse(r.body);
    // The third filter carries the assignee: "42" for the owner's listing, "0" for the unassigned
    // one. It tells the two apart, so each gets its own page counter.
    const std::string assignee = body["query"]["value"][2]["value"];
    // The increment has to happen before the answer is built, because waiting_since below reads
    // the same counter. The text serves as both conversation id and cursor, "0-1" for the first
    // page of the queue, and a next cursor is sent every time, so only the source's bound can end
    // a listing.
    const std::string next = assignee + "-" + std::to_string(++pages[assignee]);
    return Answer::json(json{{"conversations",
                              {conversation(next, {{"waiting_since", 1714500000 - pages[assignee]},
                                                   {"admin_assignee_id", assignee}})}},
                             {"pages", {{"next", {{"starting_after", next}}}}}}
                            .dump());
  });
  intercom.poll(bed.store, {});
  EXPECT_EQ(pages, (std::map<std::string, int>{{"0", IntercomSource::maxQueuePages},
                                               {"42", IntercomSource::maxOwnPages}}));
  // The queue is listed after the owner's conversations, so the last request belongs to it. It
  // carries the cursor handed out by the page before, hence the bound minus one.
  EXPECT_EQ(json::parse(service.requests("/us/conversations/search").back().body)["pagination"],
            (json{{"per_page", IntercomSource::queuePageSize},
                  {"starting_after", "0-" + std::to_string(IntercomSource::maxQueuePages - 1)}}));
  // The owner's listing was cut off at its bound, so the absence of a row older than the last one
  // read does not prove that it was answered.
  EXPECT_FALSE(items().at("old").resolved);
}

// Intercom's conversation search as documented: a query of fields, "=", ">" and "IN", AND and OR
// groups at most two deep with at most 15 filters each, values of the field's type (an admin id
// is a string; an unassigned conversation has the admin id "0"), sorted as asked, at most 150 a
// page and a starting_after cursor to the next. Anything else is refused as Intercom refuses it.
class IntercomSearch {
 public:
  std::vector<json> conversations;

  Answer operator()(const Request& r) const {
    // The body is const, and nlohmann's const operator[] requires the key to exist, so a request
    // has to carry pagination and sort.
    const json body = json::parse(r.body);
    std::string refusal;
    const int perPage = body["pagination"].value("per_page", 20);
    if (perPage < 1 || perPage > 150) refusal = "per_page must be between 1 and 150";
    if (!body.contains("query") || !valid(body["query"], 1, refusal))
      return Answer::withStatus(
          400, json{{"type", "error.list"},
                    {"errors", {{{"code", "parameter_invalid"}, {"message", refusal}}}}}
                   .dump());
    std::vector<json> found;
    for (const json& c : conversations)
      if (matches(c, body["query"])) found.push_back(c);
    const bool newestFirst = body["sort"]["order"] == "descending";
    // A stable sort keeps rows with equal times in insertion order, so the offsets used as cursors
    // mean the same rows from one page to the next.
    std::stable_sort(found.begin(), found.end(), [&](const json& a, const json& b) {
      return newestFirst ? a["waiting_since"] > b["waiting_since"]
                         : a["waiting_since"] < b["waiting_since"];
    });
    // The cursor is the offset of the next row as decimal text. With 3000 matches and 150 a page,
    // the first page covers rows 0 to 149 and hands out "150". An offset past the end gives an
    // empty page, because the start is clamped to the end below.
    const size_t from = std::stoul(body["pagination"].value("starting_after", "0"));
    const size_t to = std::min(found.size(), from + static_cast<size_t>(perPage));
    json page = {{"type", "conversation.list"},
                 {"total_count", found.size()},
                 {"conversations",
                  json(std::vector<json>(found.begin() + std::min(from, to), found.begin() + to))}};
    // The last page carries no cursor, which is how a listing learns that it is complete.
    if (to < found.size()) page["pages"] = {{"next", {{"starting_after", std::to_string(to)}}}};
    return Answer::json(page.dump());
  }

 private:
  // Checks the query tree recursively, starting at depth 1. A field filter returns before the
  // depth test, so filters may sit inside a second-level group, while a third level of groups is
  // refused. The reason is left in refusal for the error body.
  static bool valid(const json& q, int depth, std::string& refusal) {
    if (q.contains("field")) {
      const std::string field = q["field"], op = q["operator"];
      const json& v = q["value"];
      // Value types count as much as names: an admin id sent as the number 42 instead of "42" is
      // refused.
      const bool known = (field == "state" && op == "=" && v.is_string()) ||
                         (field == "waiting_since" && op == ">" && v.is_number_integer()) ||
                         (field == "admin_assignee_id" && op == "=" && v.is_string()) ||
                         (field == "admin_assignee_id" && op == "IN" && v.is_array());
      if (!known) refusal = "unsupported filter on " + field;
      return known;
    }
    if (depth > 2) {
      refusal = "at most 2 nested filters";
      return false;
    }
    if (q["value"].size() > 15) {
      refusal = "at most 15 filters in a group";
      return false;
    }
    for (const json& each : q["value"])
      if (!valid(each, depth + 1, refusal)) return false;
    return q["operator"] == "AND" || q["operator"] == "OR";
  }
  // Brings the stored forms to the string a query uses: missing or null becomes "0", the number 42
  // becomes "42", and a string stays as it is.
  static std::string assignee(const json& c) {
    const json& a = c.value("admin_assignee_id", json());
    if (a.is_null()) return "0";
    return a.is_string() ? a.get<std::string>() : std::to_string(a.get<int64_t>());
  }
  static bool matches(const json& c, const json& q) {
    if (!q.contains("field")) {
      // One loop serves both operators: OR returns true at the first match, AND returns false at
      // the first mismatch. If nothing decides it, the result is the opposite, so an empty AND
      // matches and an empty OR does not.
      const bool any = q["operator"] == "OR";
      for (const json& each : q["value"])
        if (matches(c, each) == any) return any;
      return !any;
    }
    const std::string field = q["field"];
    if (field == "state") return c["state"] == q["value"];
    // The type test matters because nlohmann orders values of different types by type, so a string
    // would compare greater than a number.
    if (field == "waiting_since")
      return c["waiting_since"].is_number() && c["waiting_since"] > q["value"];
    if (q["operator"] == "IN")
      return std::find(q["value"].begin(), q["value"].end(), assignee(c)) != q["value"].end();
    return assignee(c) == q["value"];
  }
};

// A busy workspace: 10,000 open conversations over 40 admins and the unassigned queue, all newer
// than any of the owner's. Every one of the owner's reaches Today, and of the team's unassigned
// queue only its newest 200: the rest of the queue is not the owner's turn.
TEST_F(IntercomSourceTest, TheOwnersConversationsAndTheNewestOfTheQueueComeFromABusyWorkspace) {
  IntercomSearch intercomSearch;
  // In each ten, the rows ending in 0, 1 and 2 are unassigned, 3000 in all; those divisible by 20
  // carry null and the others 0, so both forms are covered. The rest belong to other admins.
  for (int i = 0; i < 10000; ++i)
    intercomSearch.conversations.push_back(
        conversation("team-" + std::to_string(i),
                     {{"waiting_since", 1714500000 + i},
                      {"admin_assignee_id",
                       i % 10 < 3 ? (i % 20 ? json(0) : json(nullptr)) : json(100 + i % 40)}}));
  // Older than all the team's rows, so one shared listing, newest first, would reach them last.
  // Their numeric assignee has to match the string "42" in the query.
  for (int i = 0; i < 12; ++i)
    intercomSearch.conversations.push_back(
        conversation("mine-" + std::to_string(i),
                     {{"waiting_since", 1714000000 + i}, {"admin_assignee_id", 42}}));
  // Passed by reference, so the changes made to the conversations further down show in the next
  // poll, and the object has to outlive the polls.
  service.route("/us/conversations/search", std::cref(intercomSearch));
  // A row of an unassigned conversation far down the queue, from an earlier poll.
  TodayItemSync::upsert(
      {{"team-0", "Customer", "", "Reply", std::nullopt, dateFromSeconds(1714500000)}},
      SourceKind::intercom, bed.store, bed.at(0));
  EXPECT_EQ(intercom.poll(bed.store, {}), 120);
  std::vector<std::string> open;
  for (const auto& [id, item] : items())
    if (!item.resolved) open.push_back(id);
  EXPECT_EQ(open.size(), 12u + 200u);
  for (int i = 0; i < 12; ++i)
    EXPECT_TRUE(std::ranges::count(open, "mine-" + std::to_string(i))) << i;
  // The newest 200 unassigned: 3 in 10 of the newest 667.
  EXPECT_TRUE(std::ranges::count(open, "team-9992"));
  EXPECT_TRUE(std::ranges::count(open, "team-9340"));
  // The first one left out. The tens from 999x down to 934x are 66 groups of 3, which makes 198,
  // and team-9332 and team-9331 complete the 200.
  EXPECT_FALSE(std::ranges::count(open, "team-9330"));
  EXPECT_FALSE(std::ranges::count(open, "team-9999")) << "another admin's";
  // Past the queue's newest it leaves Today, and comes back when the owner is given it.
  EXPECT_FALSE(items().contains("team-0"));
  // The owner's 12 conversations fit on one page; the queue uses up its whole page allowance.
  EXPECT_EQ(service.requests("/us/conversations/search").size(), 1 + IntercomSource::maxQueuePages);
  intercomSearch.conversations[0]["admin_assignee_id"] = 42;
  intercom.poll(bed.store, {});
  ASSERT_TRUE(items().contains("team-0"));
  EXPECT_FALSE(items().at("team-0").resolved);
  // Closed: it leaves again.
  intercomSearch.conversations[0]["state"] = "closed";
  intercom.poll(bed.store, {});
  // Either outcome counts as having left: the row is gone, or it is still there but resolved.
  EXPECT_FALSE(items().contains("team-0") && !items().at("team-0").resolved);

  // Without an admin id only the unassigned ones are asked for.
  bed.store.updateSettings([](AppSettings& s) { s.sources.intercomAdminId.reset(); });
  intercom.poll(bed.store, {});
  size_t stillOpen = 0;
  for (const auto& [id, item] : items()) stillOpen += item.resolved ? 0 : 1;
  // The owner's 12 are no longer asked for and resolve, which leaves the 200 from the queue.
  EXPECT_EQ(stillOpen, 200u);
}

TEST_F(IntercomSourceTest, ARateLimitWaitsUntilTheWindowIntercomNames) {
  service.route("/us/conversations/search", [&](const Request&) {
    return Answer::withStatus(429, R"({"type":"error.list"})")
        .header("X-RateLimit-Limit", "1000")
        .header("X-RateLimit-Remaining", "0")
        .header("X-RateLimit-Reset", std::to_string(1714557600 + 17));
  });
  try {
    intercom.poll(bed.store, {});
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), ProviderError::Case::rateLimited);
    EXPECT_EQ(e.retryAfter(), 17);
  }
}

// A page sent again (the same starting_after) or pages that overlap counted a conversation once
// per listing: "8 open conversations" for 2.
TEST_F(IntercomSourceTest, ARepeatedPageEndsTheListingAndCountsNothingTwice) {
  bed.store.save(Account("acc", AccountKind::google, "me@example.com", "Me", AccountColor::work,
                         AccountStatus::ok, bed.at(0)));
  bed.store.save(Conversation("m-ann", "acc", "m-ann", "S", {Person("", "ann@x.com")}, "",
                              bed.at(-60), false, ConversationState::needsYou, Actor::user(), {},
                              false, 1, false));
  const json ann = {
      {"source", {{"body", "hi"}, {"author", {{"type", "user"}, {"email", "ann@x.com"}}}}}};
  // The second page hands back the cursor it was asked with, which must end the listing, and it
  // repeats conversation 2. Both listings get the same rows as well, so counting has to go by
  // conversation id across pages and listings.
  service.route("/us/conversations/search", [&](const Request& r) {
    const bool first = !json::parse(r.body)["pagination"].contains("starting_after");
    const json page = {
        {"conversations", first ? json::array({conversation("1", ann), conversation("2", ann)})
                                : json::array({conversation("2", ann)})},
        {"pages", {{"next", {{"starting_after", "same"}}}}}};
    return Answer::json(page.dump());
  });
  intercom.poll(bed.store, {});
  EXPECT_EQ(service.requests("/us/conversations/search").size(), 4u);  // two for each listing
  EXPECT_EQ(items().size(), 2u);
  const auto chips = bed.store.all<ContextChip>();
  ASSERT_EQ(chips.size(), 1u);
  EXPECT_EQ(chips[0].text, "2 open conversations");
}

TEST_F(IntercomSourceTest, TheTokenGoesOnlyToIntercom) {
  bed.store.updateSettings([](AppSettings& s) { s.sources.intercomHost = "https://evil.example"; });
  EXPECT_THROW(intercom.poll(bed.store, {}), ProviderError);
  // The host has to be checked before a request is made, since the request would carry the token.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(IntercomSource::isIntercomHost("https://api.eu.intercom.io", context()));
  // Upper case and a trailing slash are accepted. Plain http is not, nor is a host that merely
  // begins with intercom.io, so the domain has to match at the end of the name.
  EXPECT_TRUE(IntercomSource::isIntercomHost("https://API.intercom.io/", context()));
  EXPECT_FALSE(IntercomSource::isIntercomHost("http://api.intercom.io", context()));
  EXPECT_FALSE(IntercomSource::isIntercomHost("https://intercom.io.evil.example", context()));

  bed.store.updateSettings([](AppSettings& s) { s.sources.intercomEnabled = false; });
  EXPECT_EQ(intercom.poll(bed.store, {}), 3600);
  bed.store.updateSettings([](AppSettings& s) { s.sources.intercomEnabled = true; });
  bed.credentials->deleteToken(SourceKind::intercom);
  try {
    intercom.poll(bed.store, {});
  } catch (const ProviderError& e) {
    EXPECT_EQ(e, ProviderError::needsSignIn("No Intercom token"));
  }
  // Besides throwing, the poll records the reason in the store, in a wording of its own.
  EXPECT_EQ(SourceState::signInReason(SourceKind::intercom, bed.store),
            "No Intercom token in the Keychain");
}

TEST_F(IntercomSourceTest, ATokenIsTriedInEachRegionUntilOneKnowsIt) {
  // Regions are tried in the order us, eu, au, and a 401 moves on to the next. The identity
  // carries the host that answered, and the numeric id 7 becomes the string "7".
  service.script("/us/me", Answer::withStatus(401));
  service.script("/eu/me", Answer::json(R"({"id":7,"email":"a@x.com","app":{"id_code":"abc"}})"));
  EXPECT_EQ(IntercomSource::validate("tok", context()),
            (IntercomSource::Identity{"7", "a@x.com", "abc", service.url("/eu")}));

  // The region named in the answer outranks the host that gave it: us replies here, but the
  // identity points to eu.
  service.script("/us/me", Answer::json(R"({"id":"8","name":"Ann","app":{"region":"Europe"}})"));
  EXPECT_EQ(IntercomSource::validate("tok", context()).host, service.url("/eu"));

  for (const char* region : {"/us/me", "/eu/me", "/au/me"})
    service.script(region, Answer::withStatus(401));
  try {
    (void)IntercomSource::validate("tok", context());
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e, ProviderError::needsSignIn("Intercom refused the credential"));
  }
  // A successful answer without an id is an error of its own and not a refused credential.
  service.script("/us/me", Answer::json(R"({"id":null})"));
  try {
    (void)IntercomSource::validate("tok", context());
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_STREQ(e.what(), "Intercom /me has no admin id");
  }
  // Earlier validations already called the eu host, so the count is compared with this one rather
  // than with zero. A 500 says nothing about whether the token is known there, so the search must
  // stop instead of moving to the next region.
  const size_t before = service.requests("/eu/me").size();
  service.script("/us/me", Answer::withStatus(500));
  EXPECT_THROW((void)IntercomSource::validate("tok", context()), ProviderError);
  EXPECT_EQ(service.requests("/eu/me").size(), before);

  const auto c = context();
  // Regions are recognized by code or by country name regardless of case, and a missing region
  // falls back to us.
  EXPECT_EQ(IntercomSource::host("AU", c), service.url("/au"));
  EXPECT_EQ(IntercomSource::host("australia", c), service.url("/au"));
  EXPECT_EQ(IntercomSource::host("us", c), service.url("/us"));
  EXPECT_EQ(IntercomSource::host(std::nullopt, c), service.url("/us"));
  // Without an app id the link loses the app segment and the second "inbox" along with it, instead
  // of leaving an empty path segment.
  EXPECT_EQ(IntercomSource::inboxURL("", "9"), "https://app.intercom.com/a/inbox/conversation/9");
}

}  // namespace
}  // namespace norl
