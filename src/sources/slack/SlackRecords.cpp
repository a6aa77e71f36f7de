#include "sources/slack/SlackRecords.h"

#include "sources/SourceRecord.h"

namespace norl::slack {

Base Base::read(const JsonIn& in) {
  return {in.get<bool>("ok"), in.opt<std::string>("error")};
}

AuthTest AuthTest::read(const JsonIn& in) {
  return {in.opt<std::string>("user"), in.get<std::string>("user_id"), in.opt<std::string>("team"),
          in.opt<std::string>("team_id")};
}

IMList::IM IMList::IM::read(const JsonIn& in) {
  return {in.get<std::string>("id"), in.opt<std::string>("user"), in.opt<bool>("is_user_deleted"),
          in.opt<double>("priority"), in.opt<bool>("is_mpim"), in.opt<double>("updated")};
}

IMList IMList::read(const JsonIn& in) {
  IMList list;
  auto channels = readRecords<IM>(in, "channels");
  if (!channels) throw DecodeError("No value associated with key \"channels\"");
  list.channels = std::move(*channels);
  if (in.has("response_metadata"))
    list.nextCursor = in.object("response_metadata").opt<std::string>("next_cursor");
  return list;
}

Info::Channel Info::Channel::read(const JsonIn& in) {
  Channel c{in.get<std::string>("id"),   in.opt<bool>("is_im"),
            in.opt<bool>("is_mpim"),     in.opt<std::string>("name"),
            in.opt<std::string>("user"), in.opt<int64_t>("unread_count_display"),
            in.opt<std::string>("last_read"), std::nullopt};
  if (in.has("latest")) c.latestTs = in.object("latest").opt<std::string>("ts");
  return c;
}

Info Info::read(const JsonIn& in) {
  return {Channel::read(in.object("channel"))};
}

Message Message::read(const JsonIn& in) {
  return {in.opt<std::string>("user"), in.opt<std::string>("text"), in.get<std::string>("ts"),
          in.opt<std::string>("thread_ts"), in.opt<std::string>("bot_id")};
}

History History::read(const JsonIn& in) {
  auto messages = readRecords<Message>(in, "messages");
  if (!messages) throw DecodeError("No value associated with key \"messages\"");
  return {std::move(*messages)};
}

UserInfo UserInfo::read(const JsonIn& in) {
  const JsonIn user = in.object("user");
  UserInfo info{user.opt<std::string>("name"), user.opt<std::string>("real_name"), {}, {}};
  if (user.has("profile")) {
    const JsonIn profile = user.object("profile");
    info.displayName = profile.opt<std::string>("display_name");
    info.profileRealName = profile.opt<std::string>("real_name");
  }
  return info;
}

Permalink Permalink::read(const JsonIn& in) {
  return {in.get<std::string>("permalink")};
}

Search::Match Search::Match::read(const JsonIn& in) {
  const JsonIn channel = in.object("channel");
  return {channel.get<std::string>("id"),  channel.opt<std::string>("name"),
          channel.opt<bool>("is_im"),      channel.opt<bool>("is_mpim"),
          in.opt<std::string>("user"),     in.opt<std::string>("username"),
          in.get<std::string>("ts"),       in.opt<std::string>("text"),
          in.opt<std::string>("permalink")};
}

Search Search::read(const JsonIn& in) {
  auto matches = readRecords<Match>(in.object("messages"), "matches");
  if (!matches) throw DecodeError("No value associated with key \"matches\"");
  return {std::move(*matches)};
}

ContextSearch::Message ContextSearch::Message::read(const JsonIn& in) {
  return {in.opt<std::string>("author_user_id"), in.opt<std::string>("author_name"),
          in.get<std::string>("channel_id"),     in.opt<std::string>("channel_name"),
          in.get<std::string>("message_ts"),     in.opt<std::string>("content"),
          in.opt<std::string>("permalink"),      in.opt<bool>("is_author_bot")};
}

ContextSearch ContextSearch::read(const JsonIn& in) {
  ContextSearch search;
  if (in.has("results")) {
    if (auto messages = readRecords<Message>(in.object("results"), "messages"))
      search.messages = std::move(*messages);
  }
  return search;
}

}  // namespace norl::slack
