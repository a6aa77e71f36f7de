/*
 * Records what a change did to a conversation and undoes it later on a possibly newer copy. The
 * constructor compares the two states, lists the fields that differ and keeps the earlier values;
 * apply walks that list and writes back just those. Labels are handled as a difference rather than
 * a whole list. The kept values mean nothing for a field that is not listed, so a new restorable
 * field needs its place in the comparison, keepValues, apply, both JSON functions and the enum's
 * names.
 */
#include "core/models/ConversationRevert.h"

#include <algorithm>
#include <set>

namespace norl {

namespace {
using Field = ConversationRevert::Field;

// Gives the members of a that are not in b: {x, y} against {y, z} gives {x}. std::set_difference
// needs both ranges sorted, which std::set guarantees along with distinct entries.
std::vector<std::string> sortedDifference(const std::set<std::string>& a,
                                          const std::set<std::string>& b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Takes every kept value (not the field list) from a conversation.
void keepValues(ConversationRevert& r, const Conversation& c) {
  r.id = c.id;
  r.accountId = c.accountId;
  r.state = c.state;
  r.stateSetBy = c.stateSetBy;
  r.reason = c.reason;
  r.actionLabel = c.actionLabel;
  r.note = c.note;
  r.noteBy = c.noteBy;
  r.unread = c.unread;
  r.archived = c.archived;
  r.trashed = c.trashed;
  r.snoozedUntil = c.snoozedUntil;
  r.sortRule = c.sortRule;
  r.waitingSince = c.waitingSince;
  r.cameBackAt = c.cameBackAt;
  r.kindLabel = c.kindLabel;
}
}  // namespace

// The order of the mark calls fixes the order of the field list, which equality and the stored
// form both see.
ConversationRevert::ConversationRevert(const Conversation& before, const Conversation& after) {
  auto mark = [this](bool changed, Field f) {
    if (changed) fields.push_back(f);
  };
  mark(before.state != after.state, Field::state);
  mark(before.stateSetBy != after.stateSetBy, Field::stateSetBy);
  mark(before.reason != after.reason, Field::reason);
  mark(before.actionLabel != after.actionLabel, Field::actionLabel);
  mark(before.note != after.note, Field::note);
  mark(before.noteBy != after.noteBy, Field::noteBy);
  mark(before.unread != after.unread, Field::read);
  mark(before.archived != after.archived, Field::archived);
  mark(before.trashed != after.trashed, Field::trashed);
  mark(before.snoozedUntil != after.snoozedUntil, Field::snoozedUntil);
  mark(before.sortRule != after.sortRule, Field::sortRule);
  mark(before.waitingSince != after.waitingSince, Field::waitingSince);
  mark(before.cameBackAt != after.cameBackAt, Field::cameBackAt);
  mark(before.kindLabel != after.kindLabel, Field::kindLabel);

  // Comparing as sets means that a mere reordering or repetition of labels is no change. With {a,
  // b} before and {b, c} after, labelsAdded is {c} and labelsRemoved is {a}.
  const std::set<std::string> was(before.labels.begin(), before.labels.end());
  const std::set<std::string> now(after.labels.begin(), after.labels.end());
  labelsAdded = sortedDifference(now, was);
  labelsRemoved = sortedDifference(was, now);
  // Labels come last although the case is declared earlier.
  mark(!labelsAdded.empty() || !labelsRemoved.empty(), Field::labels);

  // The values come from the earlier state because undo has to restore it. They are all copied,
  // changed or not; the field list decides which ones count.
  keepValues(*this, before);
}

// Works on a copy, so the argument stays as it was. An empty field list returns it unchanged.
Conversation ConversationRevert::apply(const Conversation& conversation) const {
  Conversation c = conversation;
  for (Field f : fields) {
    switch (f) {
      case Field::state:
        c.state = state;
        break;
      case Field::stateSetBy:
        c.stateSetBy = stateSetBy;
        break;
      case Field::reason:
        c.reason = reason;
        break;
      case Field::actionLabel:
        c.actionLabel = actionLabel;
        break;
      case Field::note:
        c.note = note;
        break;
      case Field::noteBy:
        c.noteBy = noteBy;
        break;
      case Field::read:
        c.unread = unread;
        break;
      case Field::archived:
        c.archived = archived;
        break;
      case Field::trashed:
        c.trashed = trashed;
        break;
      case Field::snoozedUntil:
        c.snoozedUntil = snoozedUntil;
        break;
      case Field::labels: {
        // Reverses the label difference on the current labels instead of restoring the old list.
        // If the change added c and removed a, and d came later, {b, c, d} becomes {a, b, d}. The
        // result comes out sorted and without duplicates, whatever order the labels had.
        std::set<std::string> labels(c.labels.begin(), c.labels.end());
        for (const auto& l : labelsAdded) labels.erase(l);
        labels.insert(labelsRemoved.begin(), labelsRemoved.end());
        c.labels.assign(labels.begin(), labels.end());
        break;
      }
      case Field::sortRule:
        c.sortRule = sortRule;
        break;
      case Field::waitingSince:
        c.waitingSince = waitingSince;
        break;
      case Field::cameBackAt:
        c.cameBackAt = cameBackAt;
        break;
      case Field::kindLabel:
        c.kindLabel = kindLabel;
        break;
    }
  }
  return c;
}

void toJson(JsonOut& out, const ConversationRevert& r) {
  out.put("id", r.id)
      .put("accountId", r.accountId)
      .put("fields", r.fields)
      .put("state", r.state)
      .put("stateSetBy", r.stateSetBy)
      .put("reason", r.reason)
      .put("actionLabel", r.actionLabel)
      .put("note", r.note)
      .put("noteBy", r.noteBy)
      .put("unread", r.unread)
      .put("archived", r.archived)
      .put("trashed", r.trashed)
      .put("snoozedUntil", r.snoozedUntil)
      .put("labelsAdded", r.labelsAdded)
      .put("labelsRemoved", r.labelsRemoved)
      .put("sortRule", r.sortRule)
      .put("waitingSince", r.waitingSince)
      .put("cameBackAt", r.cameBackAt)
      .put("kindLabel", r.kindLabel);
}

void fromJson(const JsonIn& in, ConversationRevert& r) {
  // A "fields" key, even a null one, marks the current form.
  if (!in.raw().contains("fields")) {
    // The older form is a whole conversation, so it is read as one. Resetting r first clears label
    // differences left from earlier use. The ten fields listed are all put back on undo, as this
    // form does not say which of them changed. Labels, sortRule, waitingSince, cameBackAt and
    // kindLabel are not listed, so apply leaves them alone.
    Conversation legacy;
    fromJson(in, legacy);
    r = ConversationRevert();
    keepValues(r, legacy);
    r.fields = {Field::state,   Field::stateSetBy,  Field::reason, Field::actionLabel,
                Field::note,    Field::noteBy,      Field::read,   Field::archived,
                Field::trashed, Field::snoozedUntil};
    return;
  }
  r.id = in.get<std::string>("id");
  r.accountId = in.get<std::string>("accountId");
  r.fields = in.get<std::vector<Field>>("fields");
  r.state = in.get<ConversationState>("state");
  r.stateSetBy = in.get<Actor>("stateSetBy");
  r.reason = in.opt<std::string>("reason");
  r.actionLabel = in.opt<std::string>("actionLabel");
  r.note = in.opt<std::string>("note");
  r.noteBy = in.opt<Actor>("noteBy");
  r.unread = in.get<bool>("unread");
  r.archived = in.get<bool>("archived");
  r.trashed = in.get<bool>("trashed");
  r.snoozedUntil = in.opt<Date>("snoozedUntil");
  // Falls back to an empty list, which makes the label step of apply add and remove nothing.
  r.labelsAdded = in.getOr<std::vector<std::string>>("labelsAdded", {});
  r.labelsRemoved = in.getOr<std::vector<std::string>>("labelsRemoved", {});
  r.sortRule = in.opt<std::string>("sortRule");
  r.waitingSince = in.opt<Date>("waitingSince");
  r.cameBackAt = in.opt<Date>("cameBackAt");
  r.kindLabel = in.opt<std::string>("kindLabel");
}

}  // namespace norl
