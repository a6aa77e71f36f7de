#include "core/models/PendingMailChange.h"

#include <algorithm>

#include "core/models/Document.h"

namespace norl {

static_assert(Document<PendingMailChange>);

namespace {

void foldFlag(std::optional<PendingFlag>& field, std::optional<bool> value, bool serverBefore) {
  if (!value) return;
  if (!field) {
    // A new field is sent even when it matches what the server is thought to hold: Norl's view of
    // the server may be behind.
    field = PendingFlag{*value, serverBefore};
  } else if (*value == field->server) {
    field.reset();
  } else {
    field->value = *value;
  }
}

void confirmFlag(std::optional<PendingFlag>& field, std::optional<bool> sent) {
  if (!sent || !field) return;
  if (field->value == *sent)
    field.reset();
  else
    field->server = *sent;
}

std::optional<bool> giveUpFlag(std::optional<PendingFlag>& field, std::optional<bool> sent) {
  if (!sent || !field || field->value != *sent) return std::nullopt;
  const bool server = field->server;
  field.reset();
  return server;
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

RemoteMailChange PendingMailChange::remote() const {
  RemoteMailChange out;
  if (read) out.read = read->value;
  if (archived) out.archived = archived->value;
  if (trashed) out.trashed = trashed->value;
  for (const auto& label : labels)
    (label.on ? out.addLabels : out.removeLabels).push_back(label.name);
  return out;
}

void PendingMailChange::fold(const RemoteMailChange& change, const Conversation& before) {
  foldFlag(read, change.read, !before.unread);
  foldFlag(archived, change.archived, before.archived);
  foldFlag(trashed, change.trashed, before.trashed);
  auto foldLabel = [&](const std::string& name, bool on) {
    const auto it = std::find_if(labels.begin(), labels.end(),
                                 [&](const PendingLabel& l) { return l.name == name; });
    if (it == labels.end())
      labels.push_back({name, on, contains(before.labels, name)});
    else if (it->server == on)
      labels.erase(it);
    else
      it->on = on;
  };
  for (const auto& name : change.addLabels) foldLabel(name, true);
  for (const auto& name : change.removeLabels) foldLabel(name, false);
}

void PendingMailChange::confirm(const RemoteMailChange& sent) {
  confirmFlag(read, sent.read);
  confirmFlag(archived, sent.archived);
  confirmFlag(trashed, sent.trashed);
  auto confirmLabel = [&](const std::string& name, bool on) {
    const auto it = std::find_if(labels.begin(), labels.end(),
                                 [&](const PendingLabel& l) { return l.name == name; });
    if (it == labels.end()) return;
    if (it->on == on)
      labels.erase(it);
    else
      it->server = on;
  };
  for (const auto& name : sent.addLabels) confirmLabel(name, true);
  for (const auto& name : sent.removeLabels) confirmLabel(name, false);
}

RemoteMailChange PendingMailChange::giveUp(const RemoteMailChange& sent) {
  RemoteMailChange server;
  server.read = giveUpFlag(read, sent.read);
  server.archived = giveUpFlag(archived, sent.archived);
  server.trashed = giveUpFlag(trashed, sent.trashed);
  auto giveUpLabel = [&](const std::string& name, bool on) {
    const auto it = std::find_if(labels.begin(), labels.end(),
                                 [&](const PendingLabel& l) { return l.name == name; });
    if (it == labels.end() || it->on != on) return;
    (it->server ? server.addLabels : server.removeLabels).push_back(name);
    labels.erase(it);
  };
  for (const auto& name : sent.addLabels) giveUpLabel(name, true);
  for (const auto& name : sent.removeLabels) giveUpLabel(name, false);
  return server;
}

void PendingMailChange::holdIn(Conversation& conversation) const {
  if (read) conversation.unread = !read->value;
  if (archived) conversation.archived = archived->value;
  if (trashed) conversation.trashed = trashed->value;
  if (labels.empty()) return;
  for (const auto& label : labels) {
    auto& list = conversation.labels;
    const auto it = std::find(list.begin(), list.end(), label.name);
    if (label.on && it == list.end()) list.push_back(label.name);
    if (!label.on && it != list.end()) list.erase(it);
  }
  std::sort(conversation.labels.begin(), conversation.labels.end());
}

void toJson(JsonOut& out, const PendingFlag& v) {
  out.put("value", v.value).put("server", v.server);
}

void fromJson(const JsonIn& in, PendingFlag& v) {
  v.value = in.get<bool>("value");
  v.server = in.get<bool>("server");
}

void toJson(JsonOut& out, const PendingLabel& v) {
  out.put("name", v.name).put("on", v.on).put("server", v.server);
}

void fromJson(const JsonIn& in, PendingLabel& v) {
  v.name = in.get<std::string>("name");
  v.on = in.get<bool>("on");
  v.server = in.get<bool>("server");
}

void toJson(JsonOut& out, const PendingMailChange& v) {
  out.put("id", v.id)
      .put("accountId", v.accountId)
      .put("subject", v.subject)
      .put("read", v.read)
      .put("archived", v.archived)
      .put("trashed", v.trashed)
      .put("labels", v.labels)
      .put("order", v.order)
      .put("madeAt", v.madeAt)
      .put("tries", v.tries)
      .put("attempts", v.attempts)
      .put("nextAttemptAt", v.nextAttemptAt)
      .put("lastError", v.lastError)
      .put("activityIds", v.activityIds);
}

void fromJson(const JsonIn& in, PendingMailChange& v) {
  v.id = in.get<std::string>("id");
  v.accountId = in.get<std::string>("accountId");
  v.subject = in.getOr<std::string>("subject", "");
  v.read = in.opt<PendingFlag>("read");
  v.archived = in.opt<PendingFlag>("archived");
  v.trashed = in.opt<PendingFlag>("trashed");
  v.labels = in.getOr<std::vector<PendingLabel>>("labels", {});
  v.order = in.getOr<int64_t>("order", 0);
  v.madeAt = in.get<Date>("madeAt");
  v.tries = in.getOr<int64_t>("tries", 0);
  v.attempts = in.getOr<int64_t>("attempts", 0);
  v.nextAttemptAt = in.opt<Date>("nextAttemptAt");
  v.lastError = in.opt<std::string>("lastError");
  v.activityIds = in.getOr<std::vector<std::string>>("activityIds", {});
}

}  // namespace norl
