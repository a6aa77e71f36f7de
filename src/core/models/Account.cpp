#include "core/models/Account.h"

#include "core/models/Document.h"
#include "core/util/Text.h"

namespace norl {

static_assert(Document<Account>);

Account::Account(std::string id, AccountKind kind, std::string_view email, std::string label,
                 AccountColor color, AccountStatus status, Date createdAt)
    : id(std::move(id)),
      kindOf(kind),
      email(text::toLower(email)),
      label(std::move(label)),
      color(color),
      status(status),
      createdAt(createdAt) {}

void toJson(JsonOut& out, const Account& a) {
  out.put("id", a.id)
      .put("kindOf", a.kindOf)
      .put("email", a.email)
      .put("label", a.label)
      .put("color", a.color)
      .put("status", a.status)
      .put("statusDetail", a.statusDetail)
      .put("createdAt", a.createdAt)
      .put("syncCursor", a.syncCursor)
      .put("lastSyncAt", a.lastSyncAt)
      .put("imapHost", a.imapHost)
      .put("imapPort", a.imapPort)
      .put("smtpHost", a.smtpHost)
      .put("smtpPort", a.smtpPort);
}

void fromJson(const JsonIn& in, Account& a) {
  a.id = in.get<std::string>("id");
  a.kindOf = in.get<AccountKind>("kindOf");
  a.email = in.get<std::string>("email");
  a.label = in.get<std::string>("label");
  a.color = in.get<AccountColor>("color");
  a.status = in.get<AccountStatus>("status");
  a.statusDetail = in.opt<std::string>("statusDetail");
  a.createdAt = in.get<Date>("createdAt");
  a.syncCursor = in.opt<std::string>("syncCursor");
  a.lastSyncAt = in.opt<Date>("lastSyncAt");
  a.imapHost = in.opt<std::string>("imapHost");
  a.imapPort = in.opt<uint16_t>("imapPort");
  a.smtpHost = in.opt<std::string>("smtpHost");
  a.smtpPort = in.opt<uint16_t>("smtpPort");
}

}  // namespace norl
