/*
 * Turns the GitHub notifications that ask something of the owner into Today items, and marks a
 * thread read on GitHub when its item is done. A poll reads the list page by page, upserts the
 * items, then resolves the rows whose threads are gone or no longer ask anything. When the list
 * could not be read whole, lookAtUnlisted asks for a few of the remaining rows one by one. Between
 * polls the store keeps the Last-Modified value, the poll interval and the place where those
 * single looks stopped. poll must set stop_ before the requests below it, which read it from the
 * member.
 */
#include "sources/github/GitHubSource.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/store/NorlStore.h"
#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "sources/SourceRecord.h"
#include "sources/SourceState.h"
#include "sources/SourceText.h"
#include "sources/SourceURL.h"

namespace norl {
namespace {

// These labels stand for the endpoints in requests, checks and logs; they carry no thread id or
// query.
constexpr std::string_view kList = "GET /notifications";
constexpr std::string_view kMark = "PATCH /notifications/threads";
constexpr std::string_view kUser = "GET /user";
constexpr std::string_view kThread = "GET /notifications/threads";

// A missing "unread" counts as unread, because an empty optional differs from false. Used for the
// list and for single threads, so both judge a thread alike.
bool asksSomething(const GitHubSource::Thread& thread) {
  return thread.unread != false &&
         (thread.reason == "review_requested" || thread.reason == "mention" ||
          thread.reason == "team_mention" || thread.reason == "assign");
}

// The port stays empty when the address does not spell one out.
struct Url {
  std::string scheme, host, port, path;
};

// The parts of an absolute address, or nothing when it does not parse.
std::optional<Url> parse(std::string_view text) {
  CURLU* u = curl_url();
  std::optional<Url> out;
  // curl needs a null-terminated string, which a string_view does not promise.
  const std::string copy(text);
  if (curl_url_set(u, CURLUPART_URL, copy.c_str(), 0) == CURLUE_OK) {
    Url url;
    bool ok = true;
    for (auto [part, target] :
         {std::pair{CURLUPART_SCHEME, &url.scheme}, std::pair{CURLUPART_HOST, &url.host},
          std::pair{CURLUPART_PORT, &url.port}, std::pair{CURLUPART_PATH, &url.path}}) {
      char* value = nullptr;
      const auto rc = curl_url_get(u, part, &value, 0);
      // Scheme and host are required; a missing port or path just leaves its field empty.
      if (rc == CURLUE_OK) {
        *target = value;
      } else if (part == CURLUPART_SCHEME || part == CURLUPART_HOST) {
        ok = false;
      }
      // curl allocates each part, so it is freed in every round; after a failed read the pointer
      // is null, which curl_free accepts.
      curl_free(value);
    }
    if (ok) out = std::move(url);
  }
  curl_url_cleanup(u);
  return out;
}

// Empty pieces are dropped, so "/repos/a//b/" gives repos, a, b.
std::vector<std::string> pathComponents(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    auto piece = path.substr(start, slash - start);
    if (!piece.empty()) out.push_back(std::move(piece));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// from_chars takes no leading plus, so it is removed first. The end check turns down "12ab", and a
// number too large for int64 fails with an error.
bool isWholeNumber(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// The earliest "updated_at" of the threads, when every one of them has one.
std::optional<Date> oldestUpdate(const std::vector<GitHubSource::Thread>& threads) {
  std::optional<Date> oldest;
  for (const auto& thread : threads) {
    const auto at = SourceText::date(thread.updatedAt);
    // One thread without a readable date makes the bound unknown, and pollOnce then resolves
    // nothing by age. An empty list has no bound either.
    if (!at) return std::nullopt;
    if (!oldest || *at < *oldest) oldest = at;
  }
  return oldest;
}

// Digits only, with no sign and no limit on length. The empty test is needed because all_of is
// true for an empty text.
bool isThreadId(std::string_view id) {
  return !id.empty() &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The update time stays text here and is parsed where it is used, so a bad date does not fail the
// whole record.
GitHubSource::Thread GitHubSource::Thread::read(const JsonIn& in) {
  Thread t;
  t.id = in.get<std::string>("id");
  t.unread = in.opt<bool>("unread");
  t.reason = in.get<std::string>("reason");
  t.updatedAt = in.opt<std::string>("updated_at");
  const JsonIn subject = in.object("subject");
  t.subject = {subject.get<std::string>("title"), subject.opt<std::string>("url"),
               subject.opt<std::string>("type")};
  const JsonIn repository = in.object("repository");
  t.repository = {repository.get<std::string>("name"), repository.get<std::string>("full_name"),
                  repository.opt<std::string>("html_url")};
  return t;
}

namespace {
struct User {
  std::string login;
  static User read(const JsonIn& in) { return {in.get<std::string>("login")}; }
};
}  // namespace

// The other members are built from context_, since the parameter has been moved from. Members
// initialise in the order of their declaration, so context_ must stay declared ahead of them.
GitHubSource::GitHubSource(SourceContext context)
    : context_(std::move(context)),
      http_(SourceKind::github, context_.session),
      api_(apiBase(context_)),
      web_(webBase(context_)) {}

std::string GitHubSource::apiBase(const SourceContext& context) {
  return context.host("github.api", "https://api.github.com");
}

std::string GitHubSource::webBase(const SourceContext& context) {
  return context.host("github.web", "https://github.com");
}

SourceEntry GitHubSource::entry() {
  SourceEntry entry;
  entry.kind = SourceKind::github;
  entry.make = [](const SourceContext& context) { return std::make_shared<GitHubSource>(context); };
  // The token is tried against GitHub first; if validate throws, no plan exists and no setting
  // changes.
  entry.check = [](const std::string& token, const SourceContext& context) {
    const std::string login = validate(token, context);
    ConnectPlan plan;
    plan.settings = [login](SourceSettings& s) { s.githubLogin = login; };
    // The saved Last-Modified belongs to the account connected before. Left in place, it could get
    // a 304 for the new account and its items would not be loaded.
    plan.removeValues = {"github.lastModified"};
    plan.confirmation = "Connected as " + login;
    return plan;
  };
  return entry;
}

std::vector<std::pair<std::string, std::string>> GitHubSource::headers(const std::string& token) {
  return {{"Authorization", "Bearer " + token},
          {"Accept", "application/vnd.github+json"},
          {"X-GitHub-Api-Version", "2022-11-28"},
          {"User-Agent", "Norl"}};
}

// Static, with its own SourceHTTP, because it runs for a token being connected, before any source
// object is needed.
std::string GitHubSource::validate(const std::string& token, const SourceContext& context) {
  const SourceHTTP http(SourceKind::github, context.session);
  HttpRequest request;
  request.url = joinURL(apiBase(context), "user");
  request.headers = headers(token);
  const HttpResponse response = http.send(request, kUser);
  http.check(response, kUser, {200});
  return decodeRecord<User>(http, response.body, kUser).login;
}

double GitHubSource::poll(NorlStore& store, std::stop_token stop) {
  if (!store.settings().sources.githubEnabled) return offInterval;
  // Kept as a member so that pollOnce and lookAtUnlisted can pass it to every request.
  stop_ = stop;
  const auto token = context_.credentials->token(SourceKind::github);
  if (!token) {
    SourceState::markNeedsSignIn(SourceKind::github, store, "No GitHub token in the Keychain");
    throw ProviderError::needsSignIn("No GitHub token");
  }
  try {
    return pollOnce(*token, store);
  } catch (const ProviderError& e) {
    // Only a sign-in failure is recorded in the store; other provider errors leave unchanged.
    if (e.code() != ProviderError::Case::needsSignIn) throw;
    SourceState::markNeedsSignIn(SourceKind::github, store, e.message());
    throw ProviderError::needsSignIn(e.message());
  }
}

// Reads up to maxPages pages, and writes items only after the last of them, so an error on a later
// page leaves the Today items as they were.
double GitHubSource::pollOnce(const std::string& token, NorlStore& store) {
  HttpRequest request;
  // Only threads the owner takes part in (review requests, mentions, assignments): the watched
  // repositories' chatter would push those past the pages read.
  request.url =
      urlAdding(joinURL(api_, "notifications"), {{"participating", "true"}, {"per_page", "50"}});
  request.headers = headers(token);
  if (const auto since = store.value("github.lastModified"))
    request.headers.emplace_back("If-Modified-Since", *since);
  // The interval saved by an earlier poll stands in when GitHub sends no advice this time.
  const double stored = SourceText::readDecimal(store.value("github.pollInterval")).value_or(60);

  double interval = minInterval;
  std::optional<std::string> lastModified;
  std::vector<Thread> threads;
  // Stays false when the loop ends at maxPages with a next page still waiting; the resolving below
  // depends on it.
  bool complete = false;
  for (size_t page = 1; page <= maxPages; ++page) {
    const HttpResponse response = http_.send(request, kList, stop_);
    if (page == 1) {
      const auto advised = SourceText::readDecimal(response.header("X-Poll-Interval"));
      // Held between minInterval and one day: advice of 100000 seconds becomes 86400.
      interval = std::min(std::max(advised.value_or(stored), minInterval), 86400.0);
      store.setValue(std::to_string(static_cast<int64_t>(interval)), "github.pollInterval");
      // Nothing changed since the last poll, so the rows stay as they are. This must come before
      // the check below, which accepts only 200.
      if (response.status == 304) return interval;
    }
    // Comes before the general check so that a used-up quota ends as rateLimited with a waiting
    // time.
    checkRateLimit(response, kList);
    http_.check(response, kList, {200});
    // Taken from the first page because only the first request carries If-Modified-Since.
    if (page == 1) lastModified = response.header("Last-Modified");
    auto list = decodeRecords<Thread>(http_, response.body, kList);
    threads.insert(threads.end(), std::make_move_iterator(list.begin()),
                   std::make_move_iterator(list.end()));
    const auto link = response.header("Link");
    const auto next = nextLink(link);
    if (!next) {
      // A next page elsewhere is not followed, and the list is not whole without it.
      complete = !nextTarget(link);
      if (!complete) Log::sources.error("github notifications: next page is not on the API host");
      break;
    }
    request.url = *next;
    // Rebuilt without If-Modified-Since: a 304 for a later page would fail the check for 200.
    request.headers = headers(token);
  }
  std::vector<SourceItem> items;
  // Holds every thread read, asking or not, while items holds only the asking ones. lookAtUnlisted
  // needs the full set so as not to fetch again what was just seen.
  std::set<std::string> listed;
  for (const auto& thread : threads) {
    listed.insert(thread.id);
    if (asksSomething(thread)) items.push_back(item(thread));
  }
  const Date now = context_.now();
  TodayItemSync::upsert(items, SourceKind::github, store, now);
  // Rows outside this set are candidates for resolving, including threads that were listed but no
  // longer ask anything.
  std::set<std::string> keeping;
  for (const auto& i : items) keeping.insert(i.externalId);
  if (complete) {
    TodayItemSync::resolveMissing(SourceKind::github, keeping, store, now);
  } else if (const auto oldest = oldestUpdate(threads)) {
    // The list runs newest first: a thread still unread and changed after the oldest one read
    // would have been on the pages read. Threads past the last page were not seen, which says
    // nothing about whether they went.
    TodayItemSync::resolveMissing(SourceKind::github, keeping, store, now,
                                  [&](const TodayItem& item) { return item.createdAt > *oldest; });
  }
  // Saved only once every page was read: a poll that stopped part-way asks for everything again.
  if (lastModified) store.setValue(*lastModified, "github.lastModified");
  // Runs after the resolving above, so rows that were just closed are not fetched.
  if (!complete) lookAtUnlisted(token, listed, store);
  return interval;
}

// Asks GitHub about open rows the list did not show, at most maxThreadLooks in one poll, and
// resolves those that are gone or no longer ask anything.
void GitHubSource::lookAtUnlisted(const std::string& token, const std::set<std::string>& listed,
                                  NorlStore& store) {
  std::vector<std::string> unlisted;
  for (const auto& [id, row] : TodayItemSync::existing(SourceKind::github, store))
    if (!row.resolved && !listed.contains(id)) unlisted.push_back(id);
  if (unlisted.empty()) return;
  // In turn from where the last poll stopped, so every row is looked at within a few polls.
  const std::string after = store.value("github.threadLookAfter").value_or("");
  // upper_bound needs the ids in ascending text order. With 10, 20, 30 and a last look at 20 it
  // finds 30, and the rotation gives 30, 10, 20; after 30 it finds the end and the order starts at
  // 10 again.
  auto from = std::upper_bound(unlisted.begin(), unlisted.end(), after);
  std::rotate(unlisted.begin(), from, unlisted.end());
  // Cut only after the rotation, or the same first ids would be looked at in every poll.
  if (unlisted.size() > maxThreadLooks) unlisted.resize(maxThreadLooks);
  std::set<std::string> handled;
  for (const auto& id : unlisted) {
    HttpRequest request;
    request.url = joinURL(api_, "notifications/threads/" + percentEncodeSegment(id));
    request.headers = headers(token);
    const HttpResponse response = http_.send(request, kThread, stop_);
    checkRateLimit(response, kThread);
    http_.check(response, kThread, {200, 404});
    // The 404 test comes first because such an answer holds no thread to decode.
    if (response.status == 404 ||
        !asksSomething(decodeRecord<Thread>(http_, response.body, kThread)))
      handled.insert(id);
    // Moved on after each answered thread, so when a request throws, the next round starts with
    // the one that failed.
    store.setValue(id, "github.threadLookAfter");
  }
  if (handled.empty()) return;
  // The keep set is empty, so the predicate alone holds the resolving to the ids in handled.
  TodayItemSync::resolveMissing(
      SourceKind::github, {}, store, context_.now(),
      [&](const TodayItem& row) { return handled.contains(row.externalId); });
}

// Throws only for a 403 or 429 whose remaining quota is "0". Other refusals return, and the
// caller's http_.check deals with them.
void GitHubSource::checkRateLimit(const HttpResponse& response, std::string_view endpoint) const {
  if (response.status != 403 && response.status != 429) return;
  if (response.header("X-RateLimit-Remaining") != "0") return;
  double wait = 300;
  const auto retry = SourceHTTP::retryAfter(response);
  // Retry-After wins when present. Otherwise the reset header, a moment in seconds, is turned into
  // a wait of at least 60: a reset 30 seconds away gives 60. With neither readable, 300 stays.
  if (const auto reset = response.header("X-RateLimit-Reset")) {
    if (retry) {
      wait = *retry;
    } else if (const auto at = SourceText::readDecimal(reset)) {
      wait = std::max(*at - toSeconds(context_.now()), 60.0);
    }
  } else if (retry) {
    wait = *retry;
  }
  wait = std::min(wait, SourceHTTP::kMaxRetryAfter);
  Log::sources.error("github %{public}s rate limited: HTTP %ld, retry in %ld s", endpoint,
                     response.status, static_cast<long>(wait));
  throw ProviderError::rateLimited(wait);
}

// Finds the target marked next in a Link header: <A>; rel="next", <B>; rel="last" gives A. It does
// not judge the host, so pollOnce can tell "no next page" from "a next page elsewhere".
std::optional<std::string> GitHubSource::nextTarget(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view rest = *header;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    std::vector<std::string> parts;
    std::string_view p = piece;
    while (!p.empty()) {
      const auto semi = p.find(';');
      const auto part = p.substr(0, semi);
      p = semi == std::string_view::npos ? std::string_view() : p.substr(semi + 1);
      // Trimming matters because the blank after a semicolon would spoil the exact comparison with
      // rel="next" below.
      if (!part.empty()) parts.push_back(trimmed(part));
    }
    // The size test also keeps begin() + 1 valid when a piece is empty.
    if (parts.size() < 2 ||
        std::find(parts.begin() + 1, parts.end(), "rel=\"next\"") == parts.end())
      continue;
    std::string_view target = parts.front();
    while (target.starts_with('<') || target.starts_with('>')) target.remove_prefix(1);
    while (target.ends_with('<') || target.ends_with('>')) target.remove_suffix(1);
    return std::string(target);
  }
  return std::nullopt;
}

std::optional<std::string> GitHubSource::nextLink(const std::optional<std::string>& header) const {
  const auto target = nextTarget(header);
  if (!target) return std::nullopt;
  // The token goes with the next request: only a page on the API's own host is followed.
  const auto url = parse(*target);
  const auto api = parse(api_);
  // Compared as written, so a port spelled out on one side only counts as a different host.
  if (!url || !api || url->scheme != api->scheme || url->host != api->host ||
      url->port != api->port)
    return std::nullopt;
  return target;
}

// Gives the number as text when the path ends in a known kind and a whole number:
// /repos/o/r/pulls/42 gives 42, /repos/o/r/commits/7 gives nothing.
std::optional<std::string> GitHubSource::number(std::string_view apiURL) {
  const auto url = parse(apiURL);
  if (!url) return std::nullopt;
  const auto parts = pathComponents(url->path);
  if (parts.size() < 2 || !isWholeNumber(parts.back())) return std::nullopt;
  const auto& kind = parts[parts.size() - 2];
  if (kind != "pulls" && kind != "issues" && kind != "discussions") return std::nullopt;
  return parts.back();
}

// Maps an API address to its web page: /repos/o/r/pulls/42 becomes o/r/pull/42 under web_. Another
// host, or a path without an owner and a repository after "repos", gives nothing, and item falls
// back to the repository's page.
std::optional<std::string> GitHubSource::htmlURL(std::string_view apiURL) const {
  const auto url = parse(apiURL);
  const auto api = parse(api_);
  if (!url || !api || url->host != api->host) return std::nullopt;
  auto parts = pathComponents(url->path);
  if (parts.size() <= 2 || parts.front() != "repos") return std::nullopt;
  parts.erase(parts.begin());
  // Only a path with something after the repository has a kind to rename; "issues" is spelled
  // alike on both sides and passes through.
  if (parts.size() > 3) {
    if (parts[2] == "pulls")
      parts[2] = "pull";
    else if (parts[2] == "commits")
      parts[2] = "commit";
    else if (parts[2] == "releases")
      parts.resize(3);
  }
  std::string path;
  for (const auto& p : parts) path += (path.empty() ? "" : "/") + p;
  return joinURL(web_, path);
}

// Expects a thread that passed asksSomething: whatever is not a review request or an assignment is
// titled as a mention, which then covers personal and team mentions.
SourceItem GitHubSource::item(const Thread& thread) const {
  SourceItem out;
  out.externalId = thread.id;
  if (thread.reason == "review_requested") {
    out.title = "Review requested";
    out.actionLabel = "Review";
  } else if (thread.reason == "assign") {
    out.title = "Assigned";
    out.actionLabel = "Look";
  } else {
    out.title = "Mentioned";
    out.actionLabel = "Reply";
  }
  const auto num = thread.subject.url ? number(*thread.subject.url) : std::nullopt;
  // Reads like "repo #42 · Title", and the number is left out when the subject's address has none.
  out.detail = SourceText::truncate(
      thread.repository.name + (num ? " #" + *num : "") + " \u00B7 " + thread.subject.title,
      detailLimit);
  if (thread.subject.url) out.url = htmlURL(*thread.subject.url);
  if (!out.url) out.url = thread.repository.htmlURL;
  out.activityAt = SourceText::date(thread.updatedAt);
  return out;
}

void GitHubSource::markDone(const TodayItem& item, NorlStore& store) {
  // Noted locally before any request, so the item stays done even if GitHub cannot be reached.
  TodayItemSync::noteResolved(item, store, context_.now());
  if (item.source != SourceKind::github) return;
  // Only notifications this source listed are marked read, and only by a thread id GitHub gave.
  if (item.addedBy != TodayItemSync::actor(SourceKind::github) || !isThreadId(item.externalId))
    return;
  const auto token = context_.credentials->token(SourceKind::github);
  // Without a token the thread stays unread on GitHub, and no error is raised.
  if (!token) return;
  HttpRequest request;
  request.method = "PATCH";
  request.url = joinURL(api_, "notifications/threads/" + percentEncodeSegment(item.externalId));
  request.headers = headers(*token);
  try {
    const HttpResponse response = http_.send(request, kMark);
    // 205 is GitHub's answer to a thread marked read, and 304 means there was nothing to change.
    http_.check(response, kMark, {200, 205, 304});
  } catch (const ProviderError& e) {
    if (e.code() == ProviderError::Case::needsSignIn)
      SourceState::markNeedsSignIn(SourceKind::github, store, e.message());
    throw;
  }
}

}  // namespace norl
