#include "core/models/RoutineState.h"

namespace norl {

void toJson(JsonOut& out, const RoutineState& v) {
  out.put("id", v.id)
      .put("since", v.since)
      .put("backlogTotal", v.backlogTotal)
      .put("backlogDone", v.backlogDone)
      .put("pause", v.pause)
      .put("resumeAt", v.resumeAt)
      .put("failures", v.failures)
      .put("lastError", v.lastError)
      .put("lastRunAt", v.lastRunAt);
}

// The stored id is taken as it is: there is only ever one routine state.
void fromJson(const JsonIn& in, RoutineState& v) {
  v.id = in.get<std::string>("id");
  v.since = in.opt<Date>("since");
  v.backlogTotal = in.opt<int64_t>("backlogTotal");
  v.backlogDone = in.opt<int64_t>("backlogDone");
  v.pause = in.opt<RoutinePause>("pause");
  v.resumeAt = in.opt<Date>("resumeAt");
  v.failures = in.get<int64_t>("failures");
  v.lastError = in.opt<std::string>("lastError");
  v.lastRunAt = in.opt<Date>("lastRunAt");
}

}  // namespace norl
