#pragma once

#include "core/store/Statements.h"

// The conversations the snooze pass may wake, in an index of their own, so the pass reads them
// and never the rest of a large store: by how they wake (0: a snooze that ends; 1: a wait for an
// answer on the waiting list, neither archived nor trashed nor snoozed) and when (the snooze's
// end; the wait's start). Over the stored JSON, so SQLite keeps it at every write, whichever
// version of the program writes; other kinds' rows are told apart by their kind before any JSON
// is read.
#define WAKE_JSON CONVERSATION_JSON
#define WAKE_BY                                                                                \
  "(CASE WHEN json_extract(" WAKE_JSON                                                         \
  ",'$.snoozedUntil') IS NOT NULL THEN 0 WHEN "                                                \
  "json_extract(" WAKE_JSON ",'$.state')='waiting' AND json_extract(" WAKE_JSON                \
  ",'$.archived')=0 AND json_extract(" WAKE_JSON ",'$.trashed')=0 AND json_extract(" WAKE_JSON \
  ",'$.waitingSince') IS NOT NULL THEN 1 END)"
#define WAKE_AT                                                                   \
  "coalesce(json_extract(" WAKE_JSON ",'$.snoozedUntil'),json_extract(" WAKE_JSON \
  ",'$.waitingSince'))"
// Read in one call, so a conversation that has neither (most) costs its write one reading of its
// JSON: a missing key reads as null.
#define WAKE_WHERE                                  \
  "kind='conversation' AND json_extract(" WAKE_JSON \
  ",'$.snoozedUntil','$.waitingSince')<>'[null,null]'"

namespace norl::store_detail {

// Its first form (docs_wake) read the JSON of every conversation several times at each write.
constexpr const char* kWakeIndex =
    "DROP INDEX IF EXISTS docs_wake; CREATE INDEX IF NOT EXISTS docs_waking ON docs(" WAKE_BY
    "," WAKE_AT ") WHERE " WAKE_WHERE ";";

}  // namespace norl::store_detail
