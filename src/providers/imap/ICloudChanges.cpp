// Read state, archive and trash carried to the server as flags and moves.
#include "core/store/NorlStore.h"
#include "core/util/Log.h"
#include "providers/imap/ICloudMailProvider.h"
#include "providers/imap/ICloudShared.h"
#include "providers/imap/IMAPParser.h"
#include "providers/mime/TextRules.h"

namespace norl::imap {

std::optional<uint32_t> ICloudMailProvider::status(IMAPClient& client, const std::string& mailbox) {
  const auto result = client.command(
      {IMAPArg::raw("STATUS"), IMAPClient::astring(mailbox), IMAPArg::raw("(UIDVALIDITY)")});
  for (const IMAPUntagged& u : result.untagged) {
    if (u.kind != "STATUS" || u.values.empty()) continue;
    const auto* items = u.values.back().list();
    if (!items || items->size() < 2) continue;
    const auto name = (*items)[0].text();
    if (!name || mime::detail::upper(*name) != "UIDVALIDITY") continue;
    return (*items)[1].number();
  }
  return std::nullopt;
}

void ICloudMailProvider::move(const std::vector<Message>& messages, const std::string& from,
                              const std::string& to, Session& session, NorlStore& store,
                              InboxMap& inboxMap) {
  if (messages.empty()) return;
  IMAPSelectInfo info;
  try {
    info = session.select(from);
  } catch (const IMAPError& e) {
    if (e.code() != IMAPError::Case::no) throw;
    Log::mail.info("Mailbox %{public}s cannot be selected: %{public}s", from, e.message());
    return;
  }
  std::vector<std::pair<uint32_t, Message>> table;
  auto put = [&](uint32_t uid, const Message& m) {
    for (auto& entry : table)
      if (entry.first == uid) {
        entry.second = m;
        return;
      }
    table.emplace_back(uid, m);
  };
  for (const Message& m : messages) {
    const IMAPLocation at = IMAPLocation::parse(m.providerMessageId);
    if (at.mailbox == from && at.validity == info.uidValidity && at.uid) {
      put(*at.uid, m);
    } else if (auto uid = findByMessageId(session.client, m)) {
      put(*uid, m);
    }
  }
  if (table.empty()) return;
  std::vector<uint32_t> uids;
  for (const auto& [uid, m] : table) uids.push_back(uid);
  std::map<uint32_t, uint32_t> mapping;
  try {
    mapping = session.client.uidMove(uids, to);
  } catch (const IMAPError& e) {
    if (e.code() != IMAPError::Case::no ||
        mime::detail::upper(e.message()).find("TRYCREATE") == std::string::npos)
      throw;
    session.client.command({IMAPArg::raw("CREATE"), IMAPClient::astring(to)});
    mapping = session.client.uidMove(uids, to);
  }
  session.selected.reset();
  const auto validity = status(session.client, to);
  for (auto& [uid, m] : table) {
    const auto moved = mapping.find(uid);
    IMAPLocation next{to, std::nullopt, std::nullopt};
    if (moved != mapping.end()) {
      next.uid = moved->second;
      next.validity = validity;
    }
    m.providerMessageId = next.id();
    store.save(m);
    if (from == session.boxes.inbox) inboxMap.erase(uid);
    if (to == session.boxes.inbox && next.uid) inboxMap.assign(*next.uid, m.id);
  }
}

void ICloudMailProvider::apply(const RemoteMailChange& change, const Conversation& conversation,
                               NorlStore& store) {
  if (change.isEmpty()) return;
  session(store, [&](Session& s, const Account&) {
    InboxMap inboxMap = loadInboxMap(store);
    const auto messages = store.children<Message>(conversation.id);
    auto in = [&](const std::string& mailbox) {
      std::vector<Message> out;
      for (const auto& m : messages)
        if (IMAPLocation::parse(m.providerMessageId).mailbox == mailbox) out.push_back(m);
      return out;
    };
    auto notMine = [&](bool excludeTrash) {
      std::vector<Message> out;
      for (const auto& m : messages)
        if (!m.isFromMe &&
            !(excludeTrash && IMAPLocation::parse(m.providerMessageId).mailbox == s.boxes.trash))
          out.push_back(m);
      return out;
    };
    try {
      if (change.read) {
        const IMAPSelectInfo inbox = s.select(s.boxes.inbox);
        std::vector<uint32_t> uids;
        for (const auto& m : messages) {
          const IMAPLocation at = IMAPLocation::parse(m.providerMessageId);
          if (at.mailbox == s.boxes.inbox && at.validity == inbox.uidValidity && at.uid)
            uids.push_back(*at.uid);
        }
        s.client.uidStore(uids,
                          *change.read ? "+FLAGS.SILENT" : "-FLAGS.SILENT", {"\\Seen"});
      }
      if (change.archived) {
        if (*change.archived)
          move(in(s.boxes.inbox), s.boxes.inbox, s.boxes.archive, s, store, inboxMap);
        else
          move(notMine(false), s.boxes.archive, s.boxes.inbox, s, store, inboxMap);
      }
      if (change.trashed) {
        if (*change.trashed) {
          move(in(s.boxes.inbox), s.boxes.inbox, s.boxes.trash, s, store, inboxMap);
          move(notMine(true), s.boxes.archive, s.boxes.trash, s, store, inboxMap);
        } else {
          move(notMine(false), s.boxes.trash, s.boxes.inbox, s, store, inboxMap);
        }
      }
      if (!change.addLabels.empty() || !change.removeLabels.empty())
        Log::mail.info("iCloud has no labels; label changes stay in Norl");
    } catch (...) {
      saveInboxMap(inboxMap, store);
      throw;
    }
    saveInboxMap(inboxMap, store);
  });
}

}  // namespace norl::imap
