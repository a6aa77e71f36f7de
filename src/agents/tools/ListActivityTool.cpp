#include "agents/tools/ListActivityTool.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "agents/tools/ToolHelpers.h"
#include "agents/tools/ToolRows.h"
#include "core/models/ActivityEntry.h"
#include "core/store/NorlStore.h"
#include "core/workspace/Workspace.h"

namespace norl::tools {

namespace {

constexpr int64_t kMineWindow = 500;
constexpr size_t kMostHeld = 50;

JSONValue entryObject(const ActivityEntry& e) {
  JSONValue row = JSONValue::object({{"id", e.id},
                                     {"date", timeText(e.date)},
                                     {"by", e.actor.label()},
                                     {"kind", std::string(enumText(e.activityKind))},
                                     {"summary", e.summary}});
  if (e.target) row.set("target", *e.target);
  if (e.canUndo()) row.set("can_undo", true);
  if (e.undone) row.set("undone", true);
  return row;
}

JSONValue heldObject(const OutboxItem& o) {
  JSONValue to = JSONValue::array();
  for (const Person& p : o.draft.to) to.push(personText(p));
  for (const Person& p : o.draft.cc) to.push(personText(p));
  JSONValue row = JSONValue::object({{"outbox_id", o.id},
                                     {"to", std::move(to)},
                                     {"subject", o.draft.subject},
                                     {"by", o.author.label()}});
  if (o.holdReason) row.set("reason", *o.holdReason);
  return row;
}

}  // namespace

JSONValue listActivity(const ToolArgs& args, const ToolContext& context) {
  const bool mineOnly = args.optBool("mine_only").value_or(false);
  const int64_t limit = limitArg(args);
  const NorlStore& store = workspaceOf(context).store();
  const int64_t window = mineOnly ? kMineWindow : limit;
  // The agent's own reads just before this call are among what it is shown, saved or not: the
  // answer never waits for their save, which another program's hold on the store can hold up.
  // Asked before the store is read: a read that leaves the unsaved ones meanwhile is saved by then,
  // so the store's answer holds it (asked after, one saved in between was in neither).
  std::vector<ActivityEntry> unsaved = context.unsavedReads();
  std::vector<ActivityEntry> entries = store.all<ActivityEntry>(true, window);
  if (!unsaved.empty()) {
    std::set<std::string, std::less<>> stored;
    for (const ActivityEntry& e : entries) stored.insert(e.id);
    // Recorded after every stored one: ahead of them where the dates are the same.
    std::vector<ActivityEntry> merged;
    for (auto e = unsaved.rbegin(); e != unsaved.rend(); ++e)
      if (!stored.contains(e->id)) merged.push_back(std::move(*e));
    merged.insert(merged.end(), std::make_move_iterator(entries.begin()),
                  std::make_move_iterator(entries.end()));
    entries = std::move(merged);
    // Newest first, as the store lists them.
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const ActivityEntry& a, const ActivityEntry& b) { return a.date > b.date; });
    if (entries.size() > static_cast<size_t>(window)) entries.resize(static_cast<size_t>(window));
  }
  JSONValue activity = JSONValue::array();
  int64_t count = 0;
  for (const ActivityEntry& e : entries) {
    if (mineOnly && e.actor.agentId() != context.agent.id) continue;
    if (count++ == limit) break;
    activity.push(entryObject(e));
  }
  JSONValue held = JSONValue::array();
  for (const OutboxItem& o : workspaceOf(context).pendingOutbox()) {
    if (o.status != OutboxStatus::held) continue;
    if (held.arrayValue()->size() == kMostHeld) break;
    held.push(heldObject(o));
  }
  return JSONValue::object({{"activity", std::move(activity)}, {"held", std::move(held)}});
}

}  // namespace norl::tools
