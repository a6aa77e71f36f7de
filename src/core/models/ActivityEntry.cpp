#include "core/models/ActivityEntry.h"

namespace norl {

ActivityEntry::ActivityEntry(std::string id, Date date, Actor actor, ActivityKind activityKind,
                             std::string summary, std::optional<std::string> target,
                             std::optional<UndoPayload> undo, std::optional<int64_t> count)
    : id(std::move(id)),
      date(date),
      actor(std::move(actor)),
      activityKind(activityKind),
      summary(std::move(summary)),
      target(std::move(target)),
      undo(std::move(undo)),
      count(count) {}

void toJson(JsonOut& out, const ActivityEntry& v) {
  out.put("id", v.id)
      .put("date", v.date)
      .put("actor", v.actor)
      .put("kind", v.activityKind)
      .put("summary", v.summary)
      .put("target", v.target)
      .put("undo", v.undo)
      .put("undone", v.undone)
      .put("count", v.count);
}

void fromJson(const JsonIn& in, ActivityEntry& v) {
  v.id = in.get<std::string>("id");
  v.date = in.get<Date>("date");
  v.actor = in.get<Actor>("actor");
  v.activityKind = in.get<ActivityKind>("kind");
  v.summary = in.get<std::string>("summary");
  v.target = in.opt<std::string>("target");
  v.undo = in.opt<UndoPayload>("undo");
  v.undone = in.get<bool>("undone");
  v.count = in.opt<int64_t>("count");
}

}  // namespace norl
