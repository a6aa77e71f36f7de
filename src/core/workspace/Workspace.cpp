#include "core/workspace/Workspace.h"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <limits>

#include "core/models/AgentRecord.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/Id.h"

namespace norl {

namespace {
constexpr double kCapWindow = 3600;  // the caps count the last hour ...
constexpr double kCapAhead = 60;     // ... and entries dated up to a minute ahead

int64_t atLeastOne(std::optional<int64_t> count) {
  return count && *count >= 1 ? *count : 1;
}

// Whether the text is written into stored JSON as it stands (no escapes), so a stored entry that
// names it holds it byte for byte.
bool plainInJson(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}
}  // namespace

Workspace::Workspace(NorlStore& store, ProviderRegistry& registry, const Clock& clock,
                     const MonotonicClock& steady)
    : store_(store), registry_(registry), clock_(clock), undoWindows_(steady) {}

Workspace::~Workspace() {
  endServerPushes();
}

std::vector<Account> Workspace::accounts() const {
  return store_.all<Account>();
}

std::optional<Account> Workspace::account(std::string_view id) const {
  return store_.get<Account>(id);
}

std::set<std::string> Workspace::myEmails() const {
  std::set<std::string> out;
  for (const auto& a : accounts())
    if (!a.email.empty()) out.insert(a.email);
  return out;
}

void Workspace::checkAgent(const Actor& actor, bool sending, int64_t adding) {
  const auto* agent = actor.asAgent();
  if (agent == nullptr) return;

  const auto record = store_.get<AgentRecord>(agent->id);
  if (!record) throw WorkspaceError::notAllowed("unknown agent");
  if (record->paused)
    throw WorkspaceError::paused(record->pausedReason.value_or(record->name + " is paused"));

  const SendingRules rules = store_.settings().rules;
  const double now = toSeconds(this->now());
  const auto [sends, changes] = capCounts(agent->id, now - kCapWindow, now + kCapAhead);

  std::string capText;
  if (sending) {
    if (sends < rules.sendCapPerHour) return;
    capText = std::to_string(rules.sendCapPerHour) + " messages in an hour";
  } else {
    if (changes + std::max<int64_t>(adding, 1) <= rules.changeCapPerHour) return;
    capText = std::to_string(rules.changeCapPerHour) + " changes in an hour";
  }

  // Pause: the re-read and save are one step under the store's lock. A failed save raises the
  // store's error and writes nothing else.
  store_.update<AgentRecord>(agent->id, [&](AgentRecord& r) {
    r.paused = true;
    r.pausedReason = "Paused after " + capText;
  });
  const std::string summary = record->name + " was paused after " + capText;
  recordActivity(actor, ActivityKind::paused, summary);
  throw WorkspaceError::paused(summary + ". The owner can resume it in Settings.");
}

std::pair<int64_t, int64_t> Workspace::capCounts(const std::string& agentId, double from,
                                                 double to) {
  auto count = [&](const std::vector<CapMark>& marks) {
    std::pair<int64_t, int64_t> out{0, 0};
    for (const CapMark& m : marks) {
      if (m.at < from || m.at >= to) continue;
      if (m.send) ++out.first;
      out.second += m.changes;
    }
    return out;
  };
  bool reading = false;
  {
    std::lock_guard guard(capsMutex_);
    auto it = caps_.find(agentId);
    if (it != caps_.end() && it->second.ready) {
      // Marks too old to count again go once there are many (the clock only moves on).
      std::vector<CapMark>& marks = it->second.marks;
      if (marks.size() > 4096) std::erase_if(marks, [&](const CapMark& m) { return m.at < from; });
      return count(marks);
    }
    if (it == caps_.end()) {
      caps_.emplace(agentId, CapLedger{});
      reading = true;
    }
  }

  // Read the agent's entries of the window and after once; only those whose stored text names the
  // agent are decoded. Entries recorded while this runs are kept aside and merged by id, so none
  // counts twice.
  std::vector<CapMark> marks;
  const bool prefilter = plainInJson(agentId);
  for (const std::string& data :
       store_.rangeData(ActivityEntry::kind, from, std::numeric_limits<double>::infinity())) {
    if (prefilter && data.find(agentId) == std::string::npos) continue;
    const auto entry = tryDecodeJson<ActivityEntry>(data);
    if (!entry) continue;
    const auto* by = entry->actor.asAgent();
    if (by == nullptr || by->id != agentId) continue;
    if (entry->activityKind == ActivityKind::send)
      marks.push_back({entry->id, toSeconds(entry->date), true, 0});
    else if (entry->activityKind == ActivityKind::change)
      marks.push_back({entry->id, toSeconds(entry->date), false, atLeastOne(entry->count)});
  }
  if (!reading) return count(marks);  // another call is reading them: count from this read
  std::lock_guard guard(capsMutex_);
  CapLedger& ledger = caps_[agentId];
  std::set<std::string> read;
  for (const CapMark& m : marks) read.insert(m.entryId);
  for (CapMark& m : ledger.marks)
    if (!read.contains(m.entryId)) marks.push_back(std::move(m));
  ledger.marks = std::move(marks);
  ledger.ready = true;
  return count(ledger.marks);
}

Workspace::AgentTurn Workspace::agentTurn(const Actor& actor) {
  AgentTurn turn;
  const auto* agent = actor.asAgent();
  if (agent == nullptr) return turn;
  {
    std::lock_guard guard(turnsMutex_);
    auto it = turns_.find(agent->id);
    if (it != turns_.end()) turn.mutex_ = it->second.lock();
    if (!turn.mutex_) {
      // Forget the locks nobody holds any more before adding one.
      std::erase_if(turns_, [](const auto& entry) { return entry.second.expired(); });
      turn.mutex_ = std::make_shared<std::recursive_mutex>();
      turns_[agent->id] = turn.mutex_;
    }
  }
  turn.lock_ = std::unique_lock(*turn.mutex_);
  return turn;
}

ActivityEntry Workspace::recordActivity(const Actor& actor, ActivityKind kind, std::string summary,
                                        std::optional<std::string> target,
                                        std::optional<UndoPayload> undo,
                                        std::optional<int64_t> count,
                                        std::optional<std::string> id) {
  ActivityEntry entry(id ? std::move(*id) : newId(), now(), actor, kind, std::move(summary),
                      std::move(target), std::move(undo), count);
  try {
    store_.save(entry);
  } catch (...) {
    // The change it records is saved already; a lost log line must not undo or fail it.
  }
  if (const auto* agent = actor.asAgent();
      agent && (kind == ActivityKind::send || kind == ActivityKind::change)) {
    std::lock_guard guard(capsMutex_);
    if (auto it = caps_.find(agent->id); it != caps_.end())
      it->second.marks.push_back({entry.id, toSeconds(entry.date), kind == ActivityKind::send,
                                  kind == ActivityKind::change ? atLeastOne(count) : 0});
  }
  return entry;
}

std::string Workspace::clock(Date date) {
  // One formatter per thread: an ICU formatter changes its own calendar while it formats.
  thread_local std::unique_ptr<icu::SimpleDateFormat> format = [] {
    UErrorCode status = U_ZERO_ERROR;
    auto made = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString("HH:mm"),
                                                        icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  if (!format) return {};
  // The system's time zone as it is now.
  format->adoptTimeZone(icu::TimeZone::createDefault());
  icu::UnicodeString out;
  format->format(toSeconds(date) * 1000.0, out);
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

}  // namespace norl
