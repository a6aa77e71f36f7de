/*
 * Finds open Intercom conversations that wait for a reply and keeps matching rows in Today. A poll
 * checks the settings, token and host, searches the owner's conversations and the unassigned
 * queue, and joins both lists. It then fills in names and last lines through caches in the store,
 * writes the rows, and only after that removes or resolves rows no longer listed. How far each
 * search got decides which missing rows may be touched. Connecting is a separate path, which tries
 * the token on each region and keeps the address to use. Requests made by a poll share the stop
 * token that the poll stores before its first one.
 */
#include "sources/intercom/IntercomSource.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/store/NorlStore.h"
#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "sources/SourceRecord.h"
#include "sources/SourceState.h"
#include "sources/SourceURL.h"
#include "sources/TodayItemSync.h"

namespace norl {
namespace {

constexpr std::string_view kSearch = "POST /conversations/search";
constexpr std::string_view kContact = "GET /contacts/{id}";
constexpr std::string_view kDetail = "GET /conversations/{id}";
constexpr std::string_view kMe = "GET /me";
constexpr size_t kLineLimit = 140;
constexpr int64_t kConversationLimit = 2000;

// A missing key gives an empty LooseString instead of a decode error. A key that is there, even
// with a null value, goes to LooseString::from as it stands.
LooseString looseField(const JsonIn& in, std::string_view key) {
  const auto& raw = in.raw();
  const auto it = raw.find(key);
  return it == raw.end() ? LooseString{} : LooseString::from(*it);
}

struct SearchResult {
  std::vector<IntercomSource::Conversation> conversations;
  std::optional<std::string> next;
  static SearchResult read(const JsonIn& in) {
    SearchResult r;
    auto list = readRecords<IntercomSource::Conversation>(in, "conversations");
    // An answer without the list is an error, not an empty page: an empty page would make the poll
    // treat rows that still wait as gone.
    if (!list) throw DecodeError("No value associated with key \"conversations\"");
    r.conversations = std::move(*list);
    if (in.has("pages")) {
      const JsonIn pages = in.object("pages");
      // Without a cursor here, next stays unset, which list takes as the last page.
      if (pages.has("next")) r.next = pages.object("next").opt<std::string>("starting_after");
    }
    return r;
  }
};

struct Me {
  LooseString id;
  std::optional<std::string> name, email, appId, region;
  static Me read(const JsonIn& in) {
    // Only the key has to be there. Its value can still come out empty, which validate checks for
    // itself.
    if (!in.raw().contains("id")) throw DecodeError("No value associated with key \"id\"");
    Me me{looseField(in, "id"), in.opt<std::string>("name"), in.opt<std::string>("email"), {}, {}};
    if (in.has("app")) {
      const JsonIn app = in.object("app");
      me.appId = app.opt<std::string>("id_code");
      me.region = app.opt<std::string>("region");
    }
    return me;
  }
};

// The cache entry of latestCustomerLine: a customer's line together with the updated_at value it
// was found under, which tells whether the line is still current.
struct Detail {
  int64_t updatedAt = 0;
  std::string text;
  static Detail read(const JsonIn& in) {
    return {in.get<int64_t>("updatedAt"), in.get<std::string>("text")};
  }
};

// Any name other than "eu" and "au" gives the US address, so callers need no case for an unknown
// region.
std::string regionBase(std::string_view name, const SourceContext& context) {
  if (name == "eu") return context.host("intercom.eu", "https://api.eu.intercom.io");
  if (name == "au") return context.host("intercom.au", "https://api.au.intercom.io");
  return context.host("intercom.us", std::string(kDefaultIntercomHost));
}

std::vector<std::pair<std::string, std::string>> headers(const std::string& token) {
  return {{"Authorization", "Bearer " + token},
          {"Intercom-Version", std::string(IntercomSource::apiVersion)},
          {"Accept", "application/json"}};
}

}  // namespace

// An author without a type equals none of the three and so does not count as a customer.
bool IntercomSource::Author::isCustomer() const {
  return type == "user" || type == "lead" || type == "contact";
}

IntercomSource::Author IntercomSource::Author::read(const JsonIn& in) {
  return {in.opt<std::string>("type"), looseField(in, "id"), in.opt<std::string>("name"),
          in.opt<std::string>("email")};
}

IntercomSource::Part IntercomSource::Part::read(const JsonIn& in) {
  (void)in.opt<std::string>("part_type");
  return {in.opt<std::string>("body"), in.opt<int64_t>("created_at"),
          readRecord<Author>(in, "author")};
}

IntercomSource::Conversation IntercomSource::Conversation::read(const JsonIn& in) {
  Conversation c;
  // The id is the one field read as required, since it keys the row, the cache and the inbox link.
  // The fields below may be absent.
  c.id = in.get<std::string>("id");
  c.updatedAt = in.opt<int64_t>("updated_at");
  c.waitingSince = in.opt<int64_t>("waiting_since");
  c.state = in.opt<std::string>("state");
  c.adminAssigneeId = looseField(in, "admin_assignee_id");
  if (in.has("source")) {
    const JsonIn source = in.object("source");
    c.sourceBody = source.opt<std::string>("body");
    c.sourceAuthor = readRecord<Author>(source, "author");
  }
  if (in.has("contacts")) {
    struct Ref {
      std::string id;
      static Ref read(const JsonIn& r) { return {r.get<std::string>("id")}; }
    };
    // The list sits one level down, under a second key of the same name. Its order is kept because
    // contactInfo uses the first id.
    if (auto refs = readRecords<Ref>(in.object("contacts"), "contacts"))
      for (auto& ref : *refs) c.contactIds.push_back(std::move(ref.id));
  }
  if (in.has("statistics"))
    c.lastContactReplyAt = in.object("statistics").opt<int64_t>("last_contact_reply_at");
  // Stays unset when the answer carries no parts, and latestCustomerLine then requests the full
  // conversation. A list that is set, even an empty one, is used without a request.
  if (in.has("conversation_parts"))
    c.parts = readRecords<Part>(in.object("conversation_parts"), "conversation_parts");
  return c;
}

IntercomSource::Contact IntercomSource::Contact::read(const JsonIn& in) {
  return {in.opt<std::string>("name"), in.opt<std::string>("email")};
}

// Writes only the fields that are set, so a contact with neither becomes "{}". Invalid UTF-8 is
// replaced, because dump would otherwise throw on it.
std::string IntercomSource::Contact::json() const {
  nlohmann::json j = nlohmann::json::object();
  if (name) j["name"] = *name;
  if (email) j["email"] = *email;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// http_ takes its session from context_, not from the parameter, which has been moved from by
// then. This needs context_ to be declared before http_ in the class.
IntercomSource::IntercomSource(SourceContext context)
    : context_(std::move(context)), http_(SourceKind::intercom, context_.session) {}

SourceEntry IntercomSource::entry() {
  SourceEntry entry;
  entry.kind = SourceKind::intercom;
  entry.make = [](const SourceContext& context) {
    return std::make_shared<IntercomSource>(context);
  };
  entry.check = [](const std::string& token, const SourceContext& context) {
    const Identity identity = validate(token, context);
    ConnectPlan plan;
    // The identity is captured by copy, because the plan is used after this call has returned.
    plan.settings = [identity](SourceSettings& s) {
      s.intercomHost = identity.host;
      s.intercomAppId = identity.appId;
      s.intercomAdminId = identity.adminId;
    };
    // validate has already put the email in place of a missing name, so "admin 123" shows only
    // when the account gave neither.
    plan.confirmation = "Connected as " + identity.name.value_or("admin " + identity.adminId);
    return plan;
  };
  return entry;
}

// Matches by lower-cased prefix: "EU", "eu-west-1" and "Europe" all give the EU address. A
// missing, empty or unknown region gives the US one.
std::string IntercomSource::host(const std::optional<std::string>& region,
                                 const SourceContext& context) {
  const std::string r = text::toLower(region.value_or(""));
  if (r.starts_with("eu") || r == "europe") return regionBase("eu", context);
  if (r.starts_with("au") || r == "australia") return regionBase("au", context);
  return regionBase("us", context);
}

bool IntercomSource::isIntercomHost(std::string_view url, const SourceContext& context) {
  // The configured addresses must match as a whole string, so one with a path or a slash added has
  // to pass the domain test below instead.
  for (const char* region : {"us", "eu", "au"})
    if (url == regionBase(region, context)) return true;
  if (!url.starts_with("https://") || !isServiceAddress(url)) return false;
  std::string_view host = url.substr(8);
  host = host.substr(0, host.find_first_of("/?#:"));
  const std::string lower = text::asciiLower(host);
  // The dot put before the domain admits real subdomains only: "api.intercom.io" ends with
  // ".intercom.io", while "notintercom.io" does not.
  for (const std::string_view domain : {"intercom.io", "intercom.com"})
    if (lower == domain || lower.ends_with("." + std::string(domain))) return true;
  return false;
}

// Both ids are percent-encoded as single path segments, so a slash in one cannot change the path.
// Without an app id the link leaves that segment out.
std::string IntercomSource::inboxURL(const std::optional<std::string>& appId,
                                     const std::string& conversationId) {
  const std::string base = "https://app.intercom.com/a/inbox/";
  if (appId && !appId->empty())
    return base + percentEncodeSegment(*appId) + "/inbox/conversation/" +
           percentEncodeSegment(conversationId);
  return base + "conversation/" + percentEncodeSegment(conversationId);
}

std::string IntercomSource::searchBody(std::string_view assignee, int perPage,
                                       const std::optional<std::string>& startingAfter) {
  // Asked of Intercom itself: read first and filtered after, a busy team's newest conversations
  // would fill every page and the owner's would never come.
  nlohmann::json body = {
      {"query",
       {{"operator", "AND"},
        {"value",
         {{{"field", "state"}, {"operator", "="}, {"value", "open"}},
          {{"field", "waiting_since"}, {"operator", ">"}, {"value", 0}},
          {{"field", "admin_assignee_id"}, {"operator", "="}, {"value", std::string(assignee)}}}}}},
      {"sort", {{"field", "waiting_since"}, {"order", "descending"}}},
      {"pagination", {{"per_page", perPage}}}};
  // The first page is asked for without a cursor; each later one repeats the same query with the
  // cursor from the answer before it.
  if (startingAfter) body["pagination"]["starting_after"] = *startingAfter;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string IntercomSource::customerLine(const Conversation& conversation) {
  std::vector<const Part*> candidates;
  if (conversation.parts)
    for (const auto& part : *conversation.parts)
      if (part.author && part.author->isCustomer() && part.body && !part.body->empty())
        candidates.push_back(&part);
  // A part without a time counts as 0 and sorts first, and equal times keep their listed order.
  // Times of 10, none, 30 and 30 become none, 10, 30, 30, and the last of these, the later listed
  // 30, is the one used.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Part* a, const Part* b) {
    return a->createdAt.value_or(0) < b->createdAt.value_or(0);
  });
  // The HTML goes before the cut, so tags do not use up the limit and none is cut in half.
  const auto shorten = [](const std::string& html) {
    return SourceText::truncate(SourceText::stripHTML(html), kLineLimit);
  };
  if (!candidates.empty()) return shorten(*candidates.back()->body);
  // The opening message counts only when a customer wrote it. A conversation that a teammate
  // started and nobody answered gives an empty line.
  if (conversation.sourceBody && conversation.sourceAuthor &&
      conversation.sourceAuthor->isCustomer())
    return shorten(*conversation.sourceBody);
  return {};
}

// Sends one request and decodes its answer as T; any status but 200 is handed to the checks as a
// failure. An empty body means none is sent, and no Content-Type either.
template <class T>
T IntercomSource::request(const std::string& method, const std::string& url,
                          std::string_view endpoint, const std::string& token,
                          const std::string& body) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = headers(token);
  if (!body.empty()) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
  }
  request.timeout = 30;
  const HttpResponse response = http_.send(request, endpoint, stop_);
  // Has to run before the general check, which would otherwise report the 429 without the wait
  // named in Intercom's own header.
  checkRateLimit(response, endpoint);
  http_.check(response, endpoint, {200});
  return decodeRecord<T>(http_, response.body, endpoint);
}

IntercomSource::Identity IntercomSource::validate(const std::string& token,
                                                  const SourceContext& context) {
  // A source of its own, because this function is static. Its stop token is the default one, so
  // these requests cannot be stopped through it.
  IntercomSource source(context);
  std::optional<ProviderError> refused;
  for (const char* region : {"us", "eu", "au"}) {
    const std::string base = regionBase(region, context);
    Me me;
    try {
      me = source.request<Me>("GET", joinURL(base, "me"), kMe, token);
    } catch (const ProviderError& e) {
      // Only a refused token leads on to the next region. Other errors end the search at once, as
      // they do not show that the token belongs elsewhere.
      if (e.code() != ProviderError::Case::needsSignIn) throw;
      refused = e;
      continue;
    }
    if (!me.id.value) throw ProviderError::failed("Intercom /me has no admin id");
    // The region named in the answer wins over the address that happened to answer, which is used
    // only when no region is given.
    return {*me.id.value, me.name ? me.name : me.email, me.appId,
            me.region ? host(me.region, context) : base};
  }
  // The loop gets here only when every region refused the token, and each refusal sets this value,
  // so it is never empty. The last refusal is the one reported.
  throw *refused;
}

double IntercomSource::poll(NorlStore& store, std::stop_token stop) {
  // A copy, so that one poll works with the same host and admin id from start to end.
  const SourceSettings settings = store.settings().sources;
  if (!settings.intercomEnabled) return offInterval;
  // Stored before any request is made, because request and contactInfo hand this member to
  // http_.send.
  stop_ = stop;
  const auto token = context_.credentials->token(SourceKind::intercom);
  if (!token) {
    SourceState::markNeedsSignIn(SourceKind::intercom, store, "No Intercom token in the Keychain");
    throw ProviderError::needsSignIn("No Intercom token");
  }
  // The token goes only to Intercom: a host setting pointing anywhere else is refused.
  if (!isIntercomHost(settings.intercomHost, context_)) {
    Log::sources.error("intercom host %{public}s is not an Intercom address",
                       settings.intercomHost);
    throw ProviderError::failed("Intercom: " + settings.intercomHost +
                                " is not an Intercom address. Connect Intercom again.");
  }
  try {
    pollOnce(*token, settings, store);
  } catch (const ProviderError& e) {
    // Only a refused token marks the source as needing sign-in. Other failures pass on unchanged
    // and leave that mark alone.
    if (e.code() != ProviderError::Case::needsSignIn) throw;
    SourceState::markNeedsSignIn(SourceKind::intercom, store, e.message());
    throw ProviderError::needsSignIn(e.message());
  }
  return interval;
}

// The conversations found for one assignee and how far the search got. With cut and more both
// false the listing is complete, so a row missing from it has really left it; otherwise oldestRead
// is the line beyond which nothing is known.
struct IntercomSource::Listing {
  std::vector<Conversation> conversations;
  // Ended before its last page for another reason than its bound on purpose: what was not read
  // is unknown.
  bool cut = false;
  // Its bound was reached with pages left.
  bool more = false;
  // The smallest waiting_since read, in seconds since 1970; unset when no conversation carried
  // one.
  std::optional<int64_t> oldestRead;
};

// Follows the cursor from page to page and ends in one of three ways: no further cursor leaves
// both flags false, a repeated cursor sets cut, and reaching maxPages sets more. With 4 pages of
// 50, a cursor still given on the fourth page means up to 200 conversations and more set.
IntercomSource::Listing IntercomSource::list(const std::string& host, const std::string& token,
                                             std::string_view assignee, int perPage,
                                             size_t maxPages) {
  const std::string searchURL = joinURL(host, "conversations/search");
  Listing listing;
  std::optional<std::string> cursor;
  std::set<std::string> cursors;
  for (size_t page = 0; page < maxPages; ++page) {
    auto result = request<SearchResult>("POST", searchURL, kSearch, token,
                                        searchBody(assignee, perPage, cursor));
    for (auto& conversation : result.conversations) {
      // Kept as a running minimum instead of taken from the last entry, so it holds even when
      // pages overlap or come out of order.
      if (conversation.waitingSince &&
          (!listing.oldestRead || *conversation.waitingSince < *listing.oldestRead))
        listing.oldestRead = conversation.waitingSince;
      listing.conversations.push_back(std::move(conversation));
    }
    if (!result.next) return listing;
    // A cursor seen before would fetch the same pages again until the page bound was used up.
    if (!cursors.insert(*result.next).second) {
      Log::sources.error("intercom search sent the same starting_after twice; listing ended");
      listing.cut = true;
      return listing;
    }
    cursor = result.next;
  }
  listing.more = true;
  return listing;
}

void IntercomSource::pollOnce(const std::string& token, const SourceSettings& settings,
                              NorlStore& store) {
  const std::string& host = settings.intercomHost;
  // The owner's conversations in full, the team's unassigned queue only its newest: read
  // together, the queue's newest thousands came first and the owner's never.
  std::vector<Listing> listings;
  // An admin id of "0" would search the unassigned queue a second time, so it counts as having no
  // admin.
  const bool hasAdmin = settings.intercomAdminId && !settings.intercomAdminId->empty() &&
                        *settings.intercomAdminId != unassigned;
  if (hasAdmin) {
    listings.push_back(list(host, token, *settings.intercomAdminId, ownPageSize, maxOwnPages));
    // The owner's listing is meant to be complete, so reaching its bound, 100 pages of 150 or up
    // to 15000 conversations, counts as cut. Rows as old as the oldest one read, or older, are
    // then left as they are.
    if (listings.back().more) {
      Log::sources.error(
          "intercom: more than %ld conversations assigned to the owner; the rest "
          "not read",
          static_cast<long>(listings.back().conversations.size()));
      listings.back().cut = true;
    }
  }
  // Must stay the last one added, because the removal below takes listings.back() as the queue.
  listings.push_back(list(host, token, unassigned, queuePageSize, maxQueuePages));

  // Pages that repeat or overlap list a conversation more than once: it counts once.
  std::vector<Conversation> found;
  std::set<std::string> listed;
  for (auto& listing : listings)
    for (auto& conversation : listing.conversations)
      if (listed.insert(conversation.id).second) found.push_back(std::move(conversation));
  // Tests the answers against the query's conditions once more. A missing state passes as open and
  // a missing assignee as unassigned, but a missing waiting_since does not pass as waiting.
  std::erase_if(found, [&](const Conversation& c) {
    const bool open = !c.state || *c.state == "open";
    const bool waiting = c.waitingSince && *c.waitingSince > 0;
    const auto& assignee = c.adminAssigneeId.value;
    const bool ours = !assignee || *assignee == "0" ||
                      (settings.intercomAdminId && *settings.intercomAdminId == *assignee);
    return !(open && waiting && ours);
  });

  std::vector<SourceItem> items;
  std::map<std::string, int> counts;
  for (const auto& conversation : found) {
    // An error thrown by either lookup ends the poll before any row is written or removed, so
    // Today keeps its earlier state.
    const auto contact = contactInfo(conversation, host, token, store);
    const std::string line = latestCustomerLine(conversation, host, token, store);
    if (contact && contact->email) {
      // Lower-cased so that one customer written in two ways is counted under a single key, the
      // key the chips are looked up by below.
      const std::string email = text::toLower(*contact->email);
      if (!email.empty()) ++counts[email];
    }
    SourceItem item;
    item.externalId = conversation.id;
    item.title = contact && contact->name    ? *contact->name
                 : contact && contact->email ? *contact->email
                                             : "Customer";
    item.detail = line.empty() ? "Waiting for a reply" : line;
    item.actionLabel = "Reply";
    item.url = inboxURL(settings.intercomAppId, conversation.id);
    // The customer's last reply is preferred over the start of the wait. The filter above dropped
    // conversations without waiting_since, so one of the two is set.
    const auto activity = conversation.lastContactReplyAt ? conversation.lastContactReplyAt
                                                          : conversation.waitingSince;
    if (activity) item.activityAt = dateFromSeconds(static_cast<double>(*activity));
    items.push_back(std::move(item));
  }

  const Date now = context_.now();
  TodayItemSync::upsert(items, SourceKind::intercom, store, now);
  std::set<std::string> keeping;
  for (const auto& item : items) keeping.insert(item.externalId);
  // Past the unassigned queue's newest, a row's conversation may still wait there, or be given to
  // the owner later: its open row leaves without a resolve mark, so it comes back as new when it
  // is listed again.
  const Listing& queue = listings.back();
  // With more set and an oldestRead of 1000, rows created at 900 or 1000 are past the queue and
  // one created at 1100 is not. When the queue was read to its end, no row is.
  const auto pastQueue = [&](const TodayItem& item) {
    return queue.more && queue.oldestRead &&
           toSeconds(item.createdAt) <= static_cast<double>(*queue.oldestRead);
  };
  // A listing that ended early leaves its older conversations unknown: only a row newer than the
  // oldest it read is known to have stopped waiting.
  const auto unknown = [&](const TodayItem& item) {
    // One cut listing is enough to make a row unknown. If it read no waiting time at all, every
    // row is unknown and none is touched.
    for (const auto& listing : listings)
      if (listing.cut && (!listing.oldestRead ||
                          toSeconds(item.createdAt) <= static_cast<double>(*listing.oldestRead)))
        return true;
    return false;
  };
  {
    // Held across both the lookup and the removals, so that they work on the same state; the block
    // ends the hold before resolveMissing runs.
    auto held = store.lock();
    const Actor owner = TodayItemSync::actor(SourceKind::intercom);
    // Touches open rows added by this source that are past the queue and not listed. Unknown rows
    // stay, as nothing was learned about them.
    for (const auto& [id, item] : TodayItemSync::existing(SourceKind::intercom, store))
      if (!item.resolved && item.addedBy == owner && !keeping.contains(id) && pastQueue(item) &&
          !unknown(item))
        store.remove<TodayItem>(item.id);
  }
  // Handles the rest of the missing rows: those new enough that a still waiting conversation would
  // have been listed.
  TodayItemSync::resolveMissing(
      SourceKind::intercom, keeping, store, now,
      [&](const TodayItem& item) { return !unknown(item) && !pastQueue(item); });

  std::map<std::string, std::string> desired;
  for (const auto& [conversation, email] : Conversations::open(store, kConversationLimit, now)) {
    // Mail conversations whose address has no waiting customer get no entry. For a count of 2 the
    // chip reads "2 open conversations".
    const auto count = counts.find(email);
    if (count == counts.end()) continue;
    desired[conversation.id] = count->second == 1
                                   ? "1 open conversation"
                                   : std::to_string(count->second) + " open conversations";
  }
  ChipSync::sync(std::string(icon), TodayItemSync::actor(SourceKind::intercom), desired, store);
}

// Tries the cached contact, then Intercom, then the author of the opening message. Only the first
// contact id of a conversation is used.
std::optional<IntercomSource::Contact> IntercomSource::contactInfo(const Conversation& conversation,
                                                                   const std::string& host,
                                                                   const std::string& token,
                                                                   NorlStore& store) {
  if (!conversation.contactIds.empty()) {
    const std::string& id = conversation.contactIds.front();
    const std::string key = "intercom.contact." + id;
    // An entry that does not decode is passed over, and the answer fetched below replaces it. The
    // entry carries no time, so a readable one is used without asking again.
    if (const auto cached = store.value(key)) {
      if (auto contact = tryDecodeJson<Incoming<Contact>>(*cached)) return contact->value;
    }
    // Built here instead of through request, because 403 and 404 have to be handled before the
    // status check turns them into errors.
    HttpRequest req;
    req.url = joinURL(host, "contacts/" + percentEncodeSegment(id));
    req.headers = headers(token);
    req.timeout = 30;
    const HttpResponse response = http_.send(req, kContact, stop_);
    // Gives up on the contact but not on the poll: the row is titled "Customer" and adds nothing
    // to a chip. Nothing is cached, so a later poll asks again.
    if (response.status == 403) {
      Log::sources.error(
          "intercom contact %{public}s not readable (HTTP 403): the token lacks a contacts "
          "permission",
          id);
      return std::nullopt;
    }
    if (response.status != 404) {
      checkRateLimit(response, kContact);
      http_.check(response, kContact, {200});
      auto contact = decodeRecord<Contact>(http_, response.body, kContact);
      // Stored only after the status check and the decoding passed, so an error answer never ends
      // up in the cache.
      store.setValue(contact.json(), key);
      return contact;
    }
    // Deleted or merged into another contact: read what the conversation says instead of failing
    // every poll on it.
    Log::sources.info("intercom contact %{public}s is gone (HTTP 404); skipped", id);
  }
  if (conversation.sourceAuthor && conversation.sourceAuthor->isCustomer())
    return Contact{conversation.sourceAuthor->name, conversation.sourceAuthor->email};
  return std::nullopt;
}

std::string IntercomSource::latestCustomerLine(const Conversation& conversation,
                                               const std::string& host, const std::string& token,
                                               NorlStore& store) {
  const std::string key = "intercom.detail." + conversation.id;
  // A missing updated_at counts as 0, both when stored and when compared.
  const int64_t stamp = conversation.updatedAt.value_or(0);
  if (const auto cached = store.value(key)) {
    // A line stored under 1700 is used while the search still gives 1700; once it gives 1800 the
    // line is worked out again and the entry overwritten.
    if (auto detail = tryDecodeJson<Incoming<Detail>>(*cached);
        detail && detail->value.updatedAt == stamp)
      return detail->value.text;
  }
  std::string line;
  if (conversation.parts) {
    line = customerLine(conversation);
  } else {
    const auto full = request<Conversation>(
        "GET", joinURL(host, "conversations/" + percentEncodeSegment(conversation.id)), kDetail,
        token);
    line = customerLine(full);
  }
  // Uses the search's updated_at, not the one in the full conversation, because the next poll
  // compares against the search's value. An empty line is stored too, which saves asking again
  // until the conversation changes.
  nlohmann::json detail = {{"updatedAt", stamp}, {"text", line}};
  store.setValue(detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), key);
  return line;
}

void IntercomSource::checkRateLimit(const HttpResponse& response, std::string_view endpoint) const {
  // A 429 with a readable Retry-After is left to http_.check, which the callers run right after
  // this.
  if (response.status != 429 || SourceHTTP::retryAfter(response)) return;
  // Intercom names when its window opens again (seconds since 1970), not how long to wait.
  const auto reset = SourceText::readDecimal(response.header("X-RateLimit-Reset"));
  if (!reset) return;
  // A window opening at 1000 with the clock at 970 gives 30 seconds. One that has already opened,
  // say at 960, gives 1 instead of a negative wait, and a far one is held to kMaxRetryAfter.
  const double wait =
      std::clamp(*reset - toSeconds(context_.now()), 1.0, SourceHTTP::kMaxRetryAfter);
  Log::sources.error("intercom %{public}s rate limited: HTTP 429, retry in %ld s", endpoint,
                     static_cast<long>(wait));
  throw ProviderError::rateLimited(wait);
}

void IntercomSource::markDone(const TodayItem& item, NorlStore& store) {
  TodayItemSync::noteResolved(item, store, context_.now());
}

}  // namespace norl
