/*
 * Builds the JSON that agents receive for conversations, events, Today items and drafts. A tool
 * first loads the account or calendar map once, then passes it to the row functions, which look up
 * labels and names by id instead of reading the store for each row. All dates go through timeText,
 * so they share one format with the local offset. Fields with nothing to say are passed as absent
 * values rather than as false, zero or empty text.
 */
#include "agents/tools/ToolRows.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>

#include "agents/tools/DecodedDocuments.h"
#include "core/store/NorlStore.h"

namespace norl {

namespace {
// Expects v from 0 to 99; a larger or negative value would write characters that are not digits.
void twoDigits(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}
}  // namespace

// Gives local time with its offset, or "Z" when the offset is zero, which can also happen in a
// zone other than UTC.
std::string timeText(Date date) {
  // Rounding down matters before 1970: -0.5 s becomes -1, while the cast alone would give 0, a
  // second too late.
  const auto t = static_cast<time_t>(std::floor(toSeconds(date)));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  const long offset = tm.tm_gmtoff;
  const int year = tm.tm_year + 1900;
  const long a = offset < 0 ? -offset : offset;
  // Written by hand where strftime would give four digits (rows hold many dates); other years go
  // through strftime as before.
  if (year >= 1000 && year <= 9999 && a < 100 * 3600) {
    // The separators already stand in the template and only digits are filled in. Its 25
    // characters and the closing NUL need exactly 26 bytes.
    char out[26] = "YYYY-MM-DDTHH:MM:SS+hh:mm";
    // 2024 is written as 20 and 24; the year check above keeps both halves within two digits.
    twoDigits(out, year / 100);
    twoDigits(out + 2, year % 100);
    twoDigits(out + 5, tm.tm_mon + 1);
    twoDigits(out + 8, tm.tm_mday);
    twoDigits(out + 11, tm.tm_hour);
    twoDigits(out + 14, tm.tm_min);
    twoDigits(out + 17, tm.tm_sec);
    if (offset == 0) {
      // Z replaces the sign, and the length of 20 leaves out the rest of the template.
      out[19] = 'Z';
      return std::string(out, 20);
    }
    out[19] = offset < 0 ? '-' : '+';
    // Hours and minutes come from the offset without its sign: -12600 s gives a = 12600, so 3
    // hours with 1800 s left, 30 minutes, written "-03:30". Leftover seconds are dropped.
    twoDigits(out + 20, static_cast<int>(a / 3600));
    twoDigits(out + 23, static_cast<int>((a % 3600) / 60));
    return std::string(out, 25);
  }
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  if (offset == 0) return out + "Z";
  // The date is already copied into out, so buf can be used again for the offset.
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600,
                (a % 3600) / 60);
  return out + buf;
}

// Without a store the map is empty, and rows then carry no account label. Should an id occur
// twice, the first account stays.
std::map<std::string, Account> accountsById(const ToolContext& ctx) {
  std::map<std::string, Account> out;
  if (!ctx.store) return out;
  for (Account& a : ctx.decoded ? ctx.decoded->accounts.all(*ctx.store) : ctx.store->all<Account>())
    out.try_emplace(a.id, std::move(a));
  return out;
}

std::map<std::string, CalendarInfo> calendarsById(const ToolContext& ctx) {
  std::map<std::string, CalendarInfo> out;
  if (!ctx.store) return out;
  for (CalendarInfo& c :
       ctx.decoded ? ctx.decoded->calendars.all(*ctx.store) : ctx.store->all<CalendarInfo>())
    out.try_emplace(c.id, std::move(c));
  return out;
}

namespace {
// False becomes an absent value, so a row mentions a flag only when it is set.
std::optional<JSONValue> flag(bool on) {
  return on ? std::optional<JSONValue>(true) : std::nullopt;
}
}  // namespace

// Accounts without an address are skipped, so an empty sender address never counts as the owner's.
std::set<std::string> myEmails(const std::map<std::string, Account>& accounts) {
  std::set<std::string> out;
  for (const auto& [id, a] : accounts)
    if (!a.email.empty()) out.insert(a.email);
  return out;
}

JSONValue conversationRow(const Conversation& c, const ToolContext& ctx,
                          const std::map<std::string, Account>& accounts) {
  // Collects the owner's addresses again on each call; for many rows, build the set once and call
  // the overload below.
  return conversationRow(c, ctx, accounts, myEmails(accounts));
}

JSONValue conversationRow(const Conversation& c, const ToolContext& ctx,
                          const std::map<std::string, Account>& accounts,
                          const std::set<std::string>& myEmails) {
  // An account id missing from the map leaves the label absent instead of failing the row.
  const auto account = accounts.find(c.accountId);
  const auto counterpart = c.counterpart(myEmails);
  // Whether one exists, without decoding it.
  const bool hasDraft = ctx.store && !ctx.store->childrenData(Draft::kind, c.id, false).empty();
  return JSONValue::obj({
      {"id", JSONValue(c.id)},
      {"account",
       account != accounts.end() ? std::optional<JSONValue>(account->second.label) : std::nullopt},
      {"from", counterpart ? std::optional<JSONValue>(personText(*counterpart)) : std::nullopt},
      {"subject", JSONValue(c.subject)},
      {"state", JSONValue(enumText(c.state))},
      {"action_label", JSONValue::opt(c.actionLabel)},
      {"time", JSONValue(timeText(c.lastMessageAt))},
      {"unread", flag(c.unread)},
      {"archived", flag(c.archived)},
      {"has_draft", flag(hasDraft)},
  });
}

JSONValue eventRow(const Event& e, const std::map<std::string, CalendarInfo>& calendars) {
  const auto calendar = calendars.find(e.calendarId);
  const size_t guests = e.guestEmails().size();
  std::optional<JSONValue> held;
  // An unset awaitingApproval counts as not waiting. When it is true the field always has text,
  // the stored reason or the fixed sentence, so the agent can tell the event is held.
  if (e.awaitingApproval.value_or(false))
    held = JSONValue(e.pendingReason.value_or("It waits for the owner"));
  // Saved, but not at its calendar yet: saving it again would make a second event.
  std::optional<JSONValue> waiting;
  if (e.waitsForServer())
    waiting = JSONValue(e.serverRefusal ? "The calendar refused it: " + *e.serverRefusal
                                        : std::string("Saved; Norl sends it to the calendar "
                                                      "again until the calendar takes it"));
  return JSONValue::obj({
      {"id", JSONValue(e.id)},
      {"title", JSONValue(e.title)},
      {"start", JSONValue(timeText(e.start))},
      {"end", JSONValue(timeText(e.end))},
      {"all_day", flag(e.isAllDay)},
      {"calendar", calendar != calendars.end() ? std::optional<JSONValue>(calendar->second.name)
                                               : std::nullopt},
      {"guests",
       guests >= 1 ? std::optional<JSONValue>(static_cast<int64_t>(guests)) : std::nullopt},
      {"my_response",
       e.myResponse ? std::optional<JSONValue>(enumText(*e.myResponse)) : std::nullopt},
      {"hold", flag(e.isHold)},
      {"join_url", JSONValue::opt(e.joinURL)},
      {"held_for_owner", held},
      {"not_at_calendar_yet", waiting},
  });
}

// An empty detail is passed as absent, not as an empty string.
JSONValue todayRow(const TodayItem& item) {
  return JSONValue::obj({
      {"id", JSONValue(item.id)},
      {"source", JSONValue(enumText(item.source))},
      {"title", JSONValue(item.title)},
      {"detail", item.detail.empty() ? std::nullopt : std::optional<JSONValue>(item.detail)},
      {"action_label", JSONValue::opt(item.actionLabel)},
      {"url", JSONValue::opt(item.url)},
      {"time", JSONValue(timeText(item.createdAt))},
  });
}

// "to" is written even when it is an empty list, so a draft without recipients shows as such,
// while an empty cc or attachment list is left absent.
JSONValue draftJSON(const Draft& d) {
  auto people = [](const std::vector<Person>& list) {
    JSONValue out = JSONValue::array();
    for (const auto& p : list) out.push(personText(p));
    return out;
  };
  JSONValue paths = JSONValue::array();
  for (const auto& p : d.attachmentPaths) paths.push(p);
  return JSONValue::obj({
      {"id", JSONValue(d.id)},
      {"conversation_id", JSONValue::opt(d.conversationId)},
      {"account_id", JSONValue(d.accountId)},
      {"to", people(d.to)},
      {"cc", d.cc.empty() ? std::nullopt : std::optional<JSONValue>(people(d.cc))},
      {"subject", JSONValue(d.subject)},
      {"body", JSONValue(d.body)},
      {"attachments", d.attachmentPaths.empty() ? std::nullopt : std::optional<JSONValue>(paths)},
      {"written_by", JSONValue(d.author.label())},
      {"version", JSONValue(d.version())},
  });
}

}  // namespace norl
