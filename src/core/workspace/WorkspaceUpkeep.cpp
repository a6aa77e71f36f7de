// Upkeep that keeps whose-turn true over time: the one-time rule backfill, waiting conversations
// that come back or go quiet, and timeline rows of earlier days. Acts as the whose-turn rules,
// writes no Activity entries and raises nothing.

#include <unicode/calendar.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <locale>
#include <map>
#include <memory>
#include <sstream>

#include "core/models/Message.h"
#include "core/store/NorlStore.h"
#include "core/sync/SyncEngine.h"
#include "core/triage/Triage.h"
#include "core/util/Log.h"
#include "core/workspace/Workspace.h"

namespace norl {

namespace {

constexpr std::string_view kBackfillKey = "backfill:whose-turn:1";
// Where the backfill's batches came to, while it is not done.
constexpr std::string_view kBackfillPlaceKey = "backfill:whose-turn:at";
constexpr double kDay = 86400;

Actor rules() {
  return Actor::rule(std::string(Triage::ruleActorName));
}

bool isRuleSet(const Conversation& c) {
  return c.stateSetBy.which() == Actor::Case::rule;
}

}  // namespace

void Workspace::backfillWhoseTurn() {
  while (backfillWhoseTurnStep()) {
  }
}

bool Workspace::backfillWhoseTurnStep(std::stop_token stop) {
  if (store_.value(kBackfillKey)) return false;
  // Where the batches came to, and how many conversations they gave a rule so far.
  std::optional<NorlStore::Place> after;
  int64_t given = 0;
  if (const auto at = store_.value(kBackfillPlaceKey)) {
    std::istringstream in(*at);
    in.imbue(std::locale::classic());
    NorlStore::Place place;
    if (in >> place.sort >> place.row >> given) {
      after = place;
    } else {
      given = 0;
    }
  }
  NorlStore::Page page;
  try {
    page = store_.newestPage(Conversation::kind, after, kBackfillBatch);
  } catch (const std::exception& e) {
    Log::sync.error("Whose turn backfill failed: %{public}s", e.what());
    return false;
  }
  if (!page.last) {
    store_.setValue("1", kBackfillKey);
    store_.removeValue(kBackfillPlaceKey);
    Log::sync.info("Whose turn: %ld earlier conversations got a rule", given);
    return false;
  }

  // Each pair: the conversation as read and as the backfill would save it.
  std::vector<std::pair<Conversation, Conversation>> planned;
  for (const std::string& data : page.data) {
    if (stop.stop_requested()) return true;  // nothing saved: the batch is done again next time
    std::optional<Conversation> read = tryDecodeJson<Conversation>(data);
    if (!read) continue;
    Conversation c = std::move(*read);
    if (c.trashed || c.archived || c.sortRule || (c.reason && !c.reason->empty()) || !isRuleSet(c))
      continue;
    Conversation seen = c;
    if (c.state == ConversationState::waiting) {
      c.sortRule = std::string(rawValue(TriageRule::ownerWroteLast));
      c.waitingSince = c.waitingSince.value_or(c.lastMessageAt);
    } else if (c.state == ConversationState::needsYou || c.state == ConversationState::fyi) {
      auto messages = store_.children<Message>(c.id);
      std::stable_sort(messages.begin(), messages.end(),
                       [](const Message& a, const Message& b) { return a.date < b.date; });
      const Message* newest = nullptr;
      for (const auto& m : messages)
        if (!m.isFromMe) newest = &m;
      if (newest == nullptr) continue;
      const auto result = Triage::sort({}, false, c.unread, newest->from.email, {},
                                       newest->bodyText.empty() ? c.snippet : newest->bodyText, {});
      if (isBulk(result.rule)) {
        c.state = ConversationState::fyi;
        c.sortRule = std::string(rawValue(result.rule));
        c.kindLabel = kindLabel(result.rule);
        c.actionLabel.reset();
      } else if (c.state == ConversationState::needsYou) {
        c.sortRule = std::string(rawValue(TriageRule::fromPerson));
      } else {
        continue;
      }
    } else {
      continue;
    }
    planned.emplace_back(std::move(seen), std::move(c));
  }

  // The reads above take a while and the owner or an agent may act meanwhile: each conversation is
  // read again under the store's lock and only one still as it was read gets the rule, on top of
  // its fresh copy, so no change made in between is overwritten.
  auto unchanged = [](const Conversation& now, const Conversation& seen) {
    return now.state == seen.state && now.stateSetBy == seen.stateSetBy &&
           now.sortRule == seen.sortRule && now.reason == seen.reason &&
           now.actionLabel == seen.actionLabel && now.kindLabel == seen.kindLabel &&
           now.waitingSince == seen.waitingSince && now.unread == seen.unread &&
           now.archived == seen.archived && now.trashed == seen.trashed &&
           now.lastMessageAt == seen.lastMessageAt && now.messageCount == seen.messageCount;
  };
  std::ostringstream place;
  place.imbue(std::locale::classic());
  place << std::setprecision(17) << page.last->sort << ' ' << page.last->row << ' ';
  try {
    store_.transaction([&] {
      std::vector<Conversation> changed;
      for (const auto& [seen, made] : planned) {
        auto c = store_.get<Conversation>(seen.id);
        if (!c || !unchanged(*c, seen)) continue;
        c->state = made.state;
        c->sortRule = made.sortRule;
        c->kindLabel = made.kindLabel;
        c->actionLabel = made.actionLabel;
        c->waitingSince = made.waitingSince;
        changed.push_back(std::move(*c));
      }
      store_.saveAll(changed);
      given += static_cast<int64_t>(changed.size());
      if (!store_.setValue(place.str() + std::to_string(given), kBackfillPlaceKey))
        throw StoreError::sqlite("cannot keep the backfill's place");
    });
  } catch (const std::exception& e) {
    Log::sync.error("Whose turn backfill failed: %{public}s", e.what());
    return false;
  }
  return true;
}

std::vector<Conversation> Workspace::returnWaiting(Date now, std::stop_token stop) {
  const int64_t returnDays = store_.settings().returnDays();
  const double period = static_cast<double>(returnDays) * kDay;
  auto isDue = [&](const Conversation& c) {
    const Date present = this->now();
    return !c.trashed && !c.archived && (!c.snoozedUntil || *c.snoozedUntil <= present) &&
           c.state == ConversationState::waiting && c.waitingSince &&
           toSeconds(*c.waitingSince) + period <= toSeconds(now);
  };

  if (stop.stop_requested()) return {};
  std::vector<std::string> dueIds;
  // Only conversations on the waiting list are read, those that waited long enough; a second
  // more than that, so no rounding leaves one out.
  const Date began = dateFromSeconds(toSeconds(now) - period + 1);
  for (const Conversation& c : store_.conversationsToWake(NorlStore::Wake::wait, began))
    if (isDue(c)) dueIds.push_back(c.id);
  // A snooze that ended leaves its conversation waiting as it was.
  for (const Conversation& c : store_.conversationsToWake(NorlStore::Wake::snooze, this->now()))
    if (isDue(c)) dueIds.push_back(c.id);
  if (dueIds.empty() || stop.stop_requested()) return {};

  std::map<std::string, SenderRule, std::less<>> senders;
  for (auto& r : store_.all<SenderRule>()) senders.emplace(r.id, std::move(r));

  std::vector<Conversation> back;
  std::vector<Conversation> quiet;
  try {
    // Each conversation is read again and saved under one hold of the store's lock: mail that
    // arrived or an owner's move made since the first read must not be overwritten.
    auto held = store_.lock();
    for (const auto& id : dueIds) {
      auto c = store_.get<Conversation>(id);
      if (!c || !isDue(*c)) continue;
      const auto sender = senderEmail(*c);
      const auto rule = sender ? senders.find(*sender) : senders.end();
      const bool setAside = rule != senders.end() && rule->second.state == ConversationState::fyi &&
                            rule->second.count >= 2;
      if (!sender || Triage::isNoReply(*sender) || setAside) {
        c->state = ConversationState::fyi;
        c->stateSetBy = rules();
        c->sortRule = std::string(rawValue(TriageRule::ownerWroteLast));
        c->waitingSince.reset();
        quiet.push_back(std::move(*c));
        continue;
      }
      const auto waited =
          static_cast<int64_t>(std::trunc((toSeconds(now) - toSeconds(*c->waitingSince)) / kDay));
      const int64_t days = std::max(returnDays, waited);
      c->state = ConversationState::needsYou;
      c->stateSetBy = rules();
      c->sortRule.reset();
      c->kindLabel.reset();
      c->reason = days == 1 ? std::string("No answer in 1 day")
                            : "No answer in " + std::to_string(days) + " days";
      c->actionLabel = "Follow up";
      c->cameBackAt = now;
      c->waitingSince.reset();
      back.push_back(std::move(*c));
    }
    std::vector<Conversation> batch = back;
    batch.insert(batch.end(), quiet.begin(), quiet.end());
    store_.saveAll(batch);
  } catch (const std::exception& e) {
    Log::sync.error("Could not bring back %ld waiting conversations: %{public}s",
                    static_cast<int64_t>(back.size()), e.what());
    return {};
  }
  return back;
}

void Workspace::expireTimelineItems(Date now, const icu::Calendar& calendar) {
  std::unique_ptr<icu::Calendar> cal(calendar.clone());
  if (!cal) return;
  UErrorCode status = U_ZERO_ERROR;
  cal->setTime(toSeconds(now) * 1000.0, status);
  cal->set(UCAL_HOUR_OF_DAY, 0);
  cal->set(UCAL_MINUTE, 0);
  cal->set(UCAL_SECOND, 0);
  cal->set(UCAL_MILLISECOND, 0);
  const UDate startMs = cal->getTime(status);
  if (U_FAILURE(status)) return;
  const Date dayStart = dateFromSeconds(startMs / 1000.0);

  // Only the open ones, through their index: a long-used store holds years of closed rows.
  for (const auto& item : store_.unfinished<TodayItem>()) {
    if (item.resolved || !item.at || *item.at >= dayStart) continue;
    try {
      store_.update<TodayItem>(item.id, [](TodayItem& t) { t.resolved = true; });
    } catch (const std::exception& e) {
      Log::core.error("Could not close the timeline row %{public}s: %{public}s", item.id, e.what());
    }
  }
}

SyncChores Workspace::syncChores() {
  SyncChores chores;
  chores.recoverInterruptedSends = [this] { recoverInterruptedSends(); };
  chores.processOutbox = [this] { processOutbox(); };
  chores.backfillWhoseTurn = [this](std::stop_token stop) { return backfillWhoseTurnStep(stop); };
  chores.returnWaiting = [this](Date now, std::stop_token stop) {
    (void)returnWaiting(now, std::move(stop));
  };
  chores.expireTimelineItems = [this](Date now, const icu::Calendar& calendar) {
    expireTimelineItems(now, calendar);
  };
  chores.sendPendingChanges = [this](const std::string& accountId, std::stop_token stop) {
    return sendPendingChanges(accountId, std::move(stop));
  };
  return chores;
}

}  // namespace norl
