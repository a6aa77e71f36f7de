/*
 * Fills a store the caller owns, accounts first and then conversations in batches; ids, people and
 * states follow from the loop index alone, so equal counts give the same mailbox apart from its
 * dates, which hang on the clock.
 */
#pragma once

// A large owner's store for the application benchmarks: three accounts and `count`
// conversations a minute apart, spread over the four turns, a few unread, waiting, labelled or
// archived.

#include <string>
#include <vector>

#include "core/models/Account.h"
#include "core/models/Conversation.h"
#include "core/store/NorlStore.h"
#include "core/util/Clock.h"

namespace norl::bench {

inline void fillLargeMailbox(NorlStore& store, const Clock& clock, int count) {
  for (int a = 0; a < 3; ++a)
    store.save(Account("acc" + std::to_string(a), AccountKind::google,
                       "owner" + std::to_string(a) + "@example.com", "A", AccountColor::work,
                       AccountStatus::ok, addSeconds(clock.now(), -1e7 + a)));
  // Picked by i % 4, so the order here decides that i = 1, 5, 9 and so on are the waiting ones.
  const ConversationState states[] = {ConversationState::needsYou, ConversationState::waiting,
                                      ConversationState::fyi, ConversationState::done};
  std::vector<Conversation> batch;
  for (int i = 0; i < count; ++i) {
    const std::string id = "c" + std::to_string(i);
    // 3, 4 and 997 share no factor, so accounts, states and people mix: i = 997 brings back Person
    // 0, now in acc1 and waiting rather than acc0 and needsYou.
    Conversation c(id, "acc" + std::to_string(i % 3), "t" + id, "Quarterly numbers " + id,
                   {Person("Person " + std::to_string(i % 997),
                           "p" + std::to_string(i % 997) + "@example.net"),
                    Person("Owner", "owner0@example.com")},
                   "Hi Sam, here are the numbers for the quarter",
                   addSeconds(clock.now(), -60.0 * i), i % 5 == 0, states[i % 4], Actor::user(),
                   {}, i % 7 == 0, 3, i % 2 == 0);
    if (c.state == ConversationState::waiting) c.waitingSince = addSeconds(clock.now(), -86400);
    if (i % 11 == 0) c.actionLabel = "Reply about the deck";
    c.archived = c.state == ConversationState::done && i % 8 != 0;
    batch.push_back(std::move(c));
    // Bounds the batch's memory however large the count is.
    if (batch.size() == 5000) {
      store.saveAll(batch);
      batch.clear();
    }
  }
  // Saves the remainder: a count of 12000 leaves 2000 here, while 0 or a multiple of 5000 passes
  // an empty batch.
  store.saveAll(batch);
}

}  // namespace norl::bench
