// The sorting routine's decisions: its hourly budget, writing a batch's decisions, and the
// timeline rows they make.

#include <unicode/calendar.h>

#include <algorithm>
#include <map>

#include "core/store/NorlStore.h"
#include "core/util/Id.h"
#include "core/util/LocalDay.h"
#include "core/workspace/Workspace.h"

namespace norl {

namespace {


std::string countedConversations(int64_t n) {
  return n == 1 ? "1 conversation" : std::to_string(n) + " conversations";
}

}  // namespace

// Adds up the changes logged under the routine's id over the past hour and returns what is left of
// the hourly cap. The window also reaches 60 seconds past now, so an entry stamped slightly ahead
// still counts. With a cap of 100 and entries of 30 and 5, the result is 65.
int64_t Workspace::routineRoom(Date now) const {
  const double at = toSeconds(now);
  int64_t used = 0;
  for (const auto& entry : store_.range<ActivityEntry>(at - 3600, at + 60)) {
    const auto* agent = entry.actor.asAgent();
    if (agent == nullptr || agent->id != Actor::routineId) continue;
    if (entry.activityKind != ActivityKind::change) continue;
    // A missing count, or one below 1, costs one change. The batch entry from applySort carries
    // its number of changed conversations, so a batch that changed 12 uses 12 of the budget.
    used += entry.count && *entry.count >= 1 ? *entry.count : 1;
  }
  // The cap is a setting and can drop below what was already used; the floor keeps the result from
  // going negative.
  return std::max<int64_t>(store_.settings().rules.changeCapPerHour - used, 0);
}

SortOutcome Workspace::applySort(const std::vector<SortDecision>& decisions,
                                 const std::vector<Conversation>& given, Date startedAt,
                                 const Actor& actor) {
  // Holds pointers into decisions, so that vector must not change while the map is used. If an id
  // appears twice, emplace keeps the first decision.
  std::map<std::string, const SortDecision*, std::less<>> byId;
  for (const auto& decision : decisions) byId.emplace(decision.conversationId, &decision);

  SortOutcome outcome;
  std::vector<ConversationRevert> reverts;
  std::vector<std::pair<Conversation, TimedNote>> notes;
  {
    // From the re-read to the save as one step: a message or an owner's move that lands in
    // between would otherwise be overwritten. Only store calls happen under the lock.
    auto held = store_.lock();
    std::vector<Conversation> toSave;
    for (const auto& snapshot : given) {
      auto stored = store_.get<Conversation>(snapshot.id);
      // A conversation deleted since the snapshot counts neither as sorted nor as moved.
      if (!stored) continue;
      // A different last message time or message count means the decision was made on older mail.
      // The conversation is left unsaved, without a new sortedAt.
      if (stored->lastMessageAt != snapshot.lastMessageAt ||
          stored->messageCount != snapshot.messageCount) {
        ++outcome.moved;
        continue;
      }
      Conversation c = *stored;
      // The later of the two times, so sortedAt never falls before the last message: a start at
      // 10:00 with a last message at 10:05 gives 10:05.
      c.sortedAt = std::max(c.lastMessageAt, startedAt);
      ++outcome.sorted;

      const auto found = byId.find(c.id);
      // These keep their state: no decision came back, the owner set the state, the owner wrote
      // last, or it is trashed or archived. They still count as sorted and get the new sortedAt.
      const bool leave = found == byId.end() || c.stateSetBy == Actor::user() || c.lastFromMe ||
                         c.trashed || c.archived;
      if (!leave) {
        const SortDecision& decision = *found->second;
        // Copied after sortedAt was set, so the new time is no part of the difference the revert
        // is built from.
        const Conversation before = c;
        // A decision with a time becomes fyi whatever state it names, because the timeline row
        // made below carries it.
        const ConversationState state = decision.at ? ConversationState::fyi : decision.state;
        // Only a real change of state touches these times; a conversation that was already waiting
        // keeps its earlier waitingSince.
        if (state != c.state) {
          c.waitingSince =
              state == ConversationState::waiting ? std::optional(startedAt) : std::nullopt;
          c.cameBackAt.reset();
        }
        c.state = state;
        c.stateSetBy = actor;
        c.sortRule.reset();
        c.reason = decision.reason.empty() ? std::nullopt : std::optional(decision.reason);
        // Each label belongs to one state: the action label is kept only for needsYou and the kind
        // label only for fyi, so a stale one is cleared on every other outcome.
        c.actionLabel = state == ConversationState::needsYou ? decision.actionLabel : std::nullopt;
        c.kindLabel = state == ConversationState::fyi ? decision.kindLabel : std::nullopt;
        if (decision.at) notes.emplace_back(c, *decision.at);
        ConversationRevert revert(before, c);
        // A decision that changes nothing is still saved below for its sortedAt, but is not
        // reported as changed and uses none of the budget.
        if (!revert.isEmpty()) {
          reverts.push_back(std::move(revert));
          outcome.changed.push_back(c);
          if (state == ConversationState::needsYou) outcome.yourTurn.push_back(c.id);
        }
      }
      toSave.push_back(std::move(c));
    }
    store_.saveAll(toSave);
  }

  if (!reverts.empty()) {
    int64_t yourTurn = 0, theirTurn = 0, aside = 0;
    for (const auto& c : outcome.changed) {
      if (c.state == ConversationState::needsYou) ++yourTurn;
      if (c.state == ConversationState::waiting) ++theirTurn;
      if (c.state == ConversationState::fyi) ++aside;
    }
    std::string parts;
    auto part = [&parts](int64_t n, const char* what) {
      if (n <= 0) return;
      if (!parts.empty()) parts += ", ";
      parts += std::to_string(n) + what;
    };
    part(yourTurn, " your turn");
    part(theirTurn, " their turn");
    part(aside, " set aside");
    // Read before reverts is moved into the payload; the order in which call arguments are
    // evaluated is not fixed, so size() inside the call could see an emptied vector.
    const auto count = static_cast<int64_t>(reverts.size());
    recordActivity(actor, ActivityKind::change,
                   actor.label() + " sorted " + countedConversations(outcome.sorted) + ": " + parts,
                   std::nullopt, UndoPayload::conversations(std::move(reverts)), count);
  }

  for (const auto& [conversation, note] : notes) {
    // A conversation has one timed row after this: earlier ones are removed before the new one is
    // saved. Its items without a time stay.
    for (const auto& item : store_.all<TodayItem>())
      if (item.conversationId == conversation.id && item.at) store_.remove<TodayItem>(item.id);

    TodayItem item(newId(), SourceKind::mail, conversation.id, note.title,
                   note.end ? "until " + clock(*note.end) : std::string(), std::nullopt,
                   std::string(TodayItem::toneNeeds), std::nullopt, now(), actor);
    item.at = note.start;
    item.conversationId = conversation.id;
    store_.save(item);
    outcome.timeline.push_back(item);
    recordActivity(actor, ActivityKind::change,
                   actor.label() + " put “" + note.title + "” on today's timeline",
                   "today:" + item.id, UndoPayload::deleteTodayItem(item.id));
  }
  return outcome;
}

std::vector<TodayItem> Workspace::timelineItems(Date day, const icu::Calendar& calendar) const {
  const auto target = julianDay(calendar, day);
  std::vector<TodayItem> out;
  if (!target) return out;
  for (auto& item : store_.all<TodayItem>(/*descending=*/true)) {
    if (item.resolved || !item.at) continue;
    if (julianDay(calendar, *item.at) == target) out.push_back(std::move(item));
  }
  // Rows with equal times keep the descending order the store returned them in.
  std::stable_sort(out.begin(), out.end(),
                   [](const TodayItem& a, const TodayItem& b) { return *a.at < *b.at; });
  return out;
}

}  // namespace norl
