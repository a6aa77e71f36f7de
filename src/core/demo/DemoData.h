#pragma once

// Sample mode: a complete believable workspace (three accounts, mail in every state, a week of
// meetings, two agents, source items and an Activity history) written into a store with every
// time relative to a given `now`, and taken out again without touching the owner's own data.
//
// Sample records carry fixed marks so removal finds them again: accounts of kind demo with ids
// "demo-work", "demo-personal", "demo-icloud"; agents "demo-claude" and "demo-codex";
// conversations "c-...", calendars "cal-...", events "e-...", Today items "t-..."; messages,
// drafts and chips hang under the sample conversations.

#include <string>
#include <string_view>

#include <unicode/calendar.h>

#include "core/util/Clock.h"

namespace norl {

class NorlStore;

class DemoData {
 public:
  DemoData() = delete;

  static constexpr std::string_view workAccountId = "demo-work";
  static constexpr std::string_view personalAccountId = "demo-personal";
  static constexpr std::string_view icloudAccountId = "demo-icloud";
  static constexpr std::string_view claudeAgentId = "demo-claude";
  static constexpr std::string_view codexAgentId = "demo-codex";
  // What removal looks for at the start of agent and Today item ids.
  static constexpr std::string_view agentIdPrefix = "demo-";
  static constexpr std::string_view todayIdPrefix = "t-";

  // The fictional owner: shown by initials wherever the owner is a person, and signs with them.
  static constexpr std::string_view ownerInitials = "MK";
  static constexpr std::string_view ownerWorkEmail = "maren@fernhill.io";
  static constexpr std::string_view ownerPersonalEmail = "maren.kolb@gmail.com";
  static constexpr std::string_view ownerIcloudEmail = "maren.kolb@icloud.com";

  // Sample agents can never be reached by a bearer token: a token's hash is 64 hex digits.
  static constexpr std::string_view agentTokenHash = "demo";

  // Key-value entry holding the owner's four source switches from before seeding, so removal
  // can put them back.
  static constexpr std::string_view savedSwitchesKey = "demo.sourceSwitchesBeforeSample";

  // The instructions the sample owner works with: the default text plus a few house rules.
  [[nodiscard]] static std::string sampleInstructions();

  // Writes the sample workspace into the store, replacing documents of the same kind and id.
  // Every record of the sample set has a fixed id, so seeding a store that already holds it
  // refreshes the set instead of adding a second one. Days and local times come from the
  // calendar (its time zone included); creation stamps from the clock. One transaction per record
  // kind: the first batch that fails throws StoreError, and what came before it stays. Then the
  // settings switch sample mode on (a failed save is dropped) and, only when the store is the
  // owner's own database in NorlStore::defaultDirectory(), the sample instructions replace the
  // owner's INSTRUCTIONS.md (a failed write is dropped). Prefer seedKeepingInstructions().
  static void seed(NorlStore& store, Date now, const icu::Calendar& calendar,
                   const Clock& clock = SystemClock::shared());
  // The same in the user's current calendar and time zone.
  static void seed(NorlStore& store, Date now);

  // Seeds as above and leaves the owner's INSTRUCTIONS.md exactly as it was (bytes, or absence),
  // even when seeding fails. The owner's file is written at all only for the owner's own store,
  // and only when it is a plain file or missing (a symbolic link is never replaced). Returns the
  // sample instructions, which sample mode shows in place of the file. Throws what seed throws.
  static std::string seedKeepingInstructions(NorlStore& store, Date now,
                                             const icu::Calendar& calendar,
                                             const Clock& clock = SystemClock::shared());
  static std::string seedKeepingInstructions(NorlStore& store, Date now);

  // Takes the sample workspace out of the store: the demo accounts with their conversations
  // (messages, drafts, chips) and calendars (events), their other drafts and outbox items, the
  // sample agents, the sample Today items, and the Activity of the sample agents or about a
  // removed conversation or event. Then sample mode goes off and the source switches the owner
  // had before seeding come back. Deletions run one by one: the first StoreError stops the
  // removal and is thrown, what was deleted stays deleted, and a later call finishes the job.
  static void remove(NorlStore& store);

  // Whether the store is the owner's database ("norl.sqlite" in NorlStore::defaultDirectory()).
  [[nodiscard]] static bool isOwnersStore(const NorlStore& store);
};

}  // namespace norl
