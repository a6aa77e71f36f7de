#pragma once

// The Slack Web API answers the Slack source reads. Keys are matched as Slack writes them; a
// required key that is missing or null, or any value of the wrong type, makes the whole answer
// unreadable. Timestamps stay text as Slack sends them.

#include <optional>
#include <string>
#include <vector>

#include "core/util/Json.h"

namespace norl::slack {

// The envelope of every answer, read first.
struct Base {
  bool ok = false;
  std::optional<std::string> error;
  static Base read(const JsonIn& in);
};

struct AuthTest {
  std::optional<std::string> user;
  std::string userId;
  std::optional<std::string> team;
  std::optional<std::string> teamId;
  static AuthTest read(const JsonIn& in);
};

struct IMList {
  struct IM {
    std::string id;
    std::optional<std::string> user;
    std::optional<bool> isUserDeleted;
    std::optional<double> priority;
    std::optional<bool> isMpim;
    std::optional<double> updated;  // when the conversation last changed, as Slack counts it
    static IM read(const JsonIn& in);
  };
  std::vector<IM> channels;
  std::optional<std::string> nextCursor;  // response_metadata.next_cursor
  static IMList read(const JsonIn& in);
};

struct Info {
  struct Channel {
    std::string id;
    std::optional<bool> isIm;
    std::optional<bool> isMpim;
    std::optional<std::string> name;
    std::optional<std::string> user;
    std::optional<int64_t> unreadCountDisplay;
    std::optional<std::string> lastRead;  // "last_read": the newest message the owner has read
    std::optional<std::string> latestTs;  // "latest.ts": the newest message of the conversation
    static Channel read(const JsonIn& in);
  };
  Channel channel;
  static Info read(const JsonIn& in);
};

struct Message {
  std::optional<std::string> user;
  std::optional<std::string> text;
  std::string ts;
  std::optional<std::string> threadTs;
  std::optional<std::string> botId;
  static Message read(const JsonIn& in);
};

// conversations.history and conversations.replies.
struct History {
  std::vector<Message> messages;
  static History read(const JsonIn& in);
};

struct UserInfo {
  std::optional<std::string> name;
  std::optional<std::string> realName;
  std::optional<std::string> displayName;      // profile.display_name
  std::optional<std::string> profileRealName;  // profile.real_name
  static UserInfo read(const JsonIn& in);
};

struct Permalink {
  std::string permalink;
  static Permalink read(const JsonIn& in);
};

// search.messages: the path down to the matches is required.
struct Search {
  struct Match {
    std::string channelId;
    std::optional<std::string> channelName;
    std::optional<bool> channelIsIm;
    std::optional<bool> channelIsMpim;
    std::optional<std::string> user;
    std::optional<std::string> username;
    std::string ts;
    std::optional<std::string> text;
    std::optional<std::string> permalink;
    static Match read(const JsonIn& in);
  };
  std::vector<Match> matches;
  static Search read(const JsonIn& in);
};

// assistant.search.context: results and its messages may be absent.
struct ContextSearch {
  struct Message {
    std::optional<std::string> authorUserId;
    std::optional<std::string> authorName;
    std::string channelId;
    std::optional<std::string> channelName;
    std::string messageTs;
    std::optional<std::string> content;
    std::optional<std::string> permalink;
    std::optional<bool> isAuthorBot;
    static Message read(const JsonIn& in);
  };
  std::vector<Message> messages;
  static ContextSearch read(const JsonIn& in);
};

}  // namespace norl::slack
