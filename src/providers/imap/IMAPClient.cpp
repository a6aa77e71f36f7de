/*
 * Sends tagged IMAP commands over a byte stream and turns the answers into mailboxes, UIDs and
 * fetched items. A command's lines are measured first; then it is tagged and sent, and responses
 * are read through readResponse until the one with its tag arrives, with untagged ones gathered
 * under count and size limits. The typed methods build arguments for that path and interpret what
 * was gathered, while long UID lists are cut into runs whose sets stay short. The capabilities,
 * the framer's buffered bytes, the stop token and the running clock are shared between calls, so
 * the greeting is read before the first command, and pipelined fetches must be collected before
 * another command is sent.
 */
#include "providers/imap/IMAPClient.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "core/util/Log.h"
#include "providers/imap/IMAPError.h"
#include "providers/imap/IMAPParser.h"
#include "providers/imap/NWByteStream.h"
#include "providers/mime/TextRules.h"

namespace norl::imap {
namespace {

// Changes a to z alone and leaves other bytes as they are, so the result does not depend on the
// locale.
std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// The capability list of a response code at the start of a text, upper-cased.
std::optional<std::vector<std::string>> capabilityCode(std::string_view text) {
  auto code = IMAPParser::responseCode(text);
  if (!code || code->name != "CAPABILITY") return std::nullopt;
  return code->args;
}

}  // namespace

IMAPClient::IMAPClient(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}

std::unique_ptr<IMAPClient> IMAPClient::connect(const std::string& host, uint16_t port,
                                                const TLSTrust& trust, std::stop_token stop) {
  auto stream = std::make_unique<NWByteStream>(host, port, true, trust);
  // Moving the unique_ptr below leaves the stream object where it is, so this reference still
  // reaches it while the greeting is read.
  NWByteStream& opening = *stream;
  const std::stop_callback onStop(stop, [&opening] { opening.interrupt(); });
  opening.open(30);
  auto client = std::make_unique<IMAPClient>(std::move(stream));
  try {
    client->readGreeting();
  } catch (...) {
    client->stream().close();
    throw;
  }
  return client;
}

// Tags count up from the shared counter: 1 gives N0001, and 10000 gives N10000, as four digits is
// a minimum width and not a limit.
std::string IMAPClient::nextTag() {
  ++tagCounter_;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "N%04lld", static_cast<long long>(tagCounter_));
  return buffer;
}

// The new list replaces the old one as a whole, so a capability the server no longer names is
// gone. Names are stored in upper case, which lookups such as the one for MOVE rely on.
void IMAPClient::replaceCapabilities(const std::vector<std::string>& names) {
  capabilities_.clear();
  for (const auto& n : names) capabilities_.insert(mime::detail::upper(n));
}

void IMAPClient::stopOn(std::stop_token stop) {
  // The former callback is removed before the token it belongs to is replaced. Its destructor
  // waits for a call running on another thread, so the old token cannot interrupt the stream after
  // this line.
  onStop_.reset();
  stop_ = stop;
  ByteStream* stream = stream_.get();
  // A token that is already stopped runs the callback right here, in the constructor. The callback
  // holds a plain pointer, so the stream must live as long as the registration.
  onStop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      stop_, std::function<void()>([stream] { stream->interrupt(); }));
}

// Starts the time limits for one command or one pipelined batch. While started_ is set,
// readResponse applies the idle deadline and the minimum amount of data per window.
IMAPClient::CommandClock::CommandClock(IMAPClient& client) : client_(client) {
  client_.started_ = client_.now();
  client_.lastByte_ = *client_.started_;
  client_.windowStart_ = *client_.started_;
  client_.windowBytes_ = 0;
}

namespace {
std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s));
}
}  // namespace

// Runs on every way out, a throw included, so neither the limits nor the stream's deadline carries
// over into a later read that has no clock.
IMAPClient::CommandClock::~CommandClock() {
  client_.started_.reset();
  client_.stream_->limitTo(std::nullopt);
}

// Returns the next complete response, receiving more bytes when the framer holds no whole one. A
// chunk may carry several responses or part of one; what is left over stays in the framer for the
// next call.
IMAPResponse IMAPClient::readResponse() {
  for (;;) {
    // Buffered responses go out before the stop token or the clock is looked at, so an answer that
    // has already arrived is still delivered.
    if (auto frame = framer_.nextFrame()) {
      IMAPResponse r = IMAPParser::parse(*frame);
      if (r.kind == IMAPResponse::Kind::untagged && r.untagged.kind == "BYE")
        bye_ = r.untagged.text;
      return r;
    }
    if (stop_.stop_requested()) throw IMAPError::closed();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Two limits work together: the idle deadline catches silence, and the byte count per window
    // catches a server that sends a little now and then, which would renew the idle deadline
    // without end. Without a clock, as for the greeting, neither applies.
    if (started_) {
      const auto at = now();
      if (at - windowStart_ >= seconds(windowSeconds)) {
        if (windowBytes_ < kMinWindowBytes)
          throw IMAPError::protocolError("the server answers too slowly");
        windowStart_ = at;
        windowBytes_ = 0;
      }
      deadline = lastByte_ + seconds(idleSeconds);
      if (at >= *deadline) throw IMAPError::protocolError("the server answers too slowly");
    }
    // Set before each receive, since the deadline moves with the last byte; an empty value lifts
    // the one set before.
    stream_->limitTo(deadline);
    Bytes chunk;
    try {
      chunk = stream_->receive();
    } catch (...) {
      ended_ = true;
      // The order decides which error the caller sees. A stop interrupts the stream and so makes
      // the receive fail; it is reported as closed before the failure can be taken for a slow
      // server or a network error.
      if (stop_.stop_requested()) throw IMAPError::closed();
      if (deadline && now() >= *deadline)
        throw IMAPError::protocolError("the server answers too slowly");
      throw;
    }
    if (chunk.empty()) {
      ended_ = true;
      // A server that says why it ends the session failed; it is not the network.
      if (bye_ && started_) throw IMAPError::no("the server ended the session: " + *bye_);
      // Closed, also in the middle of an answer: the link is gone, whatever ended it (a server
      // that refuses says so).
      throw IMAPError::closed();
    }
    if (started_) {
      lastByte_ = now();
      windowBytes_ += chunk.size();
    }
    framer_.append(chunk);
  }
}

// Has to run before the first command, or the greeting would be gathered as part of that command's
// answer. Capabilities named in the greeting are taken over; without them the set stays as it was.
void IMAPClient::readGreeting() {
  const IMAPResponse r = readResponse();
  if (r.kind != IMAPResponse::Kind::untagged) throw IMAPError::protocolError("no greeting");
  if (r.untagged.kind == "BYE") throw IMAPError::closed();
  if (auto caps = capabilityCode(r.untagged.text)) replaceCapabilities(*caps);
}

IMAPCommandResult IMAPClient::command(std::string_view raw) {
  return command({IMAPArg::raw(std::string(raw))});
}

void IMAPClient::Gathering::add(const IMAPUntagged& u) {
  // Counted for each response, including those whose size is not charged below, so a flood of tiny
  // answers ends too.
  if (++count_ > client_.maxUntagged)
    throw IMAPError::protocolError("too many responses to one command");
  // A fetch's answer for a UID asked for, bringing items that UID had not brought yet.
  if (asked_ && u.kind == "FETCH" && !u.values.empty() && u.values.front().list()) {
    // A FETCH answer is a flat list of names and values, such as UID 7 FLAGS (...). The UID may
    // stand anywhere in it, so it is looked up first and the items are walked in a second pass.
    const auto& pairs = *u.values.front().list();
    std::optional<uint32_t> uid;
    for (size_t i = 0; i + 1 < pairs.size(); i += 2)
      if (auto name = pairs[i].text(); name && upperAscii(*name) == "UID")
        uid = pairs[i + 1].number();
    if (uid && asked_(*uid)) {
      auto& items = answered_[*uid];
      bool fresh = true;
      for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
        const auto name = pairs[i].text();
        if (!name) continue;
        const std::string key = canonicalItemName(*name);
        // UID is left out of the check because it identifies the answer and comes back with each
        // one. If FLAGS for UID 7 arrives twice, the first answer is free and the second is
        // charged, so large bodies that were asked for pass while repeats use up the limit.
        if (key != "UID" && !items.insert(key).second) fresh = false;
      }
      if (fresh) return;
    }
  }
  // The fixed 64 gives even an empty response a cost.
  bytes_ += u.text.size() + 64;
  for (const IMAPValue& v : u.values) bytes_ += v.approximateSize();
  if (bytes_ > client_.maxUntaggedBytes)
    throw IMAPError::protocolError("too many responses to one command");
}

IMAPCommandResult IMAPClient::command(const std::vector<IMAPArg>& args) {
  return command(args, nullptr);
}

// Sends one command and returns its untagged responses with the text of its OK; NO and BAD are
// thrown. The ranges in asked, if given, are the UIDs whose first FETCH items are not charged
// against the size limit.
IMAPCommandResult IMAPClient::command(const std::vector<IMAPArg>& args,
                                      const std::vector<std::pair<uint32_t, uint32_t>>* asked) {
  // A line break inside a raw argument would end the command early and let the rest of the text
  // run as a command of its own.
  for (const IMAPArg& a : args)
    if (a.kind == IMAPArg::Kind::raw && a.bytes.find_first_of("\r\n") != std::string::npos)
      throw IMAPError::protocolError("line break in a command argument");

  // Each line of the command (up to a literal, or its end) is measured with its tag: a line the
  // server would refuse is never sent.
  size_t line = 16;
  for (const IMAPArg& a : args) {
    // Raw text counts with its separating space, and a literal counts 24 for its size marker, as
    // its bytes are not part of the line. LOGIN with two literals reaches 16 + 6 + 24 = 46 on the
    // first line; the count then restarts and the next marker brings it to 24.
    line += a.kind == IMAPArg::Kind::raw ? a.bytes.size() + 1 : 24;
    if (line > kMaxLineBytes) throw IMAPError::protocolError("command line too long");
    if (a.kind == IMAPArg::Kind::literal) line = 0;
  }

  const std::string tag = nextTag();
  // Kept for uidSearch, which compares it with the tag an ESEARCH answer names.
  lastTag_ = tag;
  IMAPCommandResult result;
  // Started before the first send, so it also covers the waits for the server to accept literals.
  const CommandClock clock(*this);
  Gathering gathering(*this, asked ? std::function<bool(uint32_t)>([asked](uint32_t uid) {
    return std::any_of(asked->begin(), asked->end(),
                       [&](const auto& r) { return uid >= r.first && uid <= r.second; });
  })
                                   : std::function<bool(uint32_t)>());
  auto gather = [&](IMAPUntagged&& u) {
    gathering.add(u);
    result.untagged.push_back(std::move(u));
  };
  Bytes out = tag + " ";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    const IMAPArg& a = args[i];
    if (a.kind == IMAPArg::Kind::raw) {
      out += a.bytes;
      continue;
    }
    // The marker announces the byte count, {5} for five bytes, and must go out alone: the literal
    // may follow only after the server's continuation response. What was built so far is sent with
    // it and the buffer starts anew.
    out += "{" + std::to_string(a.bytes.size()) + "}\r\n";
    stream_->send(out);
    out.clear();
    for (;;) {
      IMAPResponse r = readResponse();
      if (r.kind == IMAPResponse::Kind::continuation) break;
      if (r.kind == IMAPResponse::Kind::untagged) {
        gather(std::move(r.untagged));
        continue;
      }
      // A tagged response to an earlier command is skipped. One with this command's tag, in place
      // of a continuation, means the server has ended the command without taking the literal, so
      // the remaining arguments must not be sent.
      if (r.tag != tag) continue;
      if (r.status == "BAD") throw IMAPError::bad(r.text);
      throw IMAPError::no(r.text);
    }
    // Not sent yet: the literal leaves together with the arguments after it, up to the next marker
    // or the end of the line.
    out += a.bytes;
  }
  out += "\r\n";
  stream_->send(out);

  for (;;) {
    IMAPResponse r = readResponse();
    if (r.kind == IMAPResponse::Kind::untagged) {
      // A server may announce capabilities during any command, so they are taken over here and not
      // in capability() alone.
      if (r.untagged.kind == "CAPABILITY") {
        std::vector<std::string> names;
        for (const IMAPValue& v : r.untagged.values)
          if (auto t = v.text()) names.push_back(std::move(*t));
        replaceCapabilities(names);
      }
      gather(std::move(r.untagged));
      continue;
    }
    if (r.kind == IMAPResponse::Kind::continuation || r.tag != tag) continue;
    if (r.status == "OK") {
      result.text = std::move(r.text);
      return result;
    }
    if (r.status == "BAD") throw IMAPError::bad(r.text);
    // The response code tells rejected credentials from other refusals, whichever command brought
    // it.
    if (const auto code = IMAPParser::responseCode(r.text);
        code && code->name == "AUTHENTICATIONFAILED")
      throw IMAPError::authenticationFailed(r.text);
    throw IMAPError::no(r.text);
  }
}

void IMAPClient::login(const std::string& user, const std::string& password) {
  IMAPCommandResult r;
  try {
    r = command({IMAPArg::raw("LOGIN"), astring(user), astring(password)});
  } catch (const IMAPError& e) {
    // LOGIN may be refused with a plain NO that carries no code; here that also counts as failed
    // authentication. BAD and connection errors pass through unchanged.
    if (e.code() == IMAPError::Case::no) throw IMAPError::authenticationFailed(e.message());
    throw;
  }
  // Servers often offer more after login, so a list in the OK text replaces the greeting's. If
  // there is none, the former set stays until capability() asks.
  if (auto caps = capabilityCode(r.text)) replaceCapabilities(*caps);
}

// Lets no exception out, and closes the stream whether or not the server answered LOGOUT.
void IMAPClient::logout() noexcept {
  try {
    command("LOGOUT");
  } catch (const std::exception& e) {
    Log::mail.info("IMAP LOGOUT ended with %{public}s", e.what());
  } catch (...) {
    Log::mail.info("IMAP LOGOUT ended with %{public}s", "unknown error");
  }
  try {
    stream_->close();
  } catch (...) {
  }
}

// The set is filled by command() when the untagged CAPABILITY response passes through it; the
// answer itself is not needed here.
std::set<std::string> IMAPClient::capability() {
  command("CAPABILITY");
  return capabilities_;
}

std::vector<IMAPMailbox> IMAPClient::list() {
  const IMAPCommandResult r = command(R"(LIST "" "*")");
  std::vector<IMAPMailbox> out;
  for (const IMAPUntagged& u : r.untagged) {
    // A LIST answer holds flags, delimiter and name, in that order; one that is shorter or has no
    // flag list is skipped. Flags are put in lower case for comparing, while the name keeps its
    // case because later commands send it back.
    if (u.kind != "LIST" || u.values.size() <= 2 || !u.values[0].list()) continue;
    auto name = u.values[2].text();
    if (!name) continue;
    IMAPMailbox box;
    box.name = std::move(*name);
    for (const IMAPValue& f : *u.values[0].list())
      if (auto t = f.text()) box.flags.insert(mime::detail::lower(*t));
    box.delimiter = u.values[1].text();
    out.push_back(std::move(box));
  }
  return out;
}

// Takes the first personal namespace alone. For ((\"\" \"/\")) NIL NIL the prefix is empty and the
// delimiter is a slash; an empty prefix is a valid answer, unlike nullopt, which means none was
// given.
std::optional<IMAPNamespace> IMAPClient::personalNamespace() {
  const IMAPCommandResult r = command("NAMESPACE");
  for (const IMAPUntagged& u : r.untagged) {
    if (u.kind != "NAMESPACE" || u.values.empty()) continue;
    // ((prefix delimiter [extensions]) ...) or NIL, then the others' and the shared ones.
    const auto* personal = u.values[0].list();
    if (!personal || personal->empty()) return std::nullopt;
    const auto* first = personal->front().list();
    if (!first || first->empty()) return std::nullopt;
    auto prefix = first->front().text();
    if (!prefix) return std::nullopt;
    return IMAPNamespace{std::move(*prefix), first->size() > 1 ? (*first)[1].text() : std::nullopt};
  }
  return std::nullopt;
}

IMAPSelectInfo IMAPClient::select(const std::string& mailbox) {
  const IMAPCommandResult r = command({IMAPArg::raw("SELECT"), astring(mailbox)});
  IMAPSelectInfo info;
  for (const IMAPUntagged& u : r.untagged) {
    if (u.kind == "EXISTS") {
      info.exists = u.number.value_or(0);
    } else if (u.kind == "OK") {
      auto code = IMAPParser::responseCode(u.text);
      if (!code) continue;
      // The argument is read as a 32-bit number for the two UID codes. HIGHESTMODSEQ has its own
      // parser, since mod-sequences can exceed 32 bits.
      std::optional<uint32_t> n = code->args.empty() ? std::nullopt : parseUInt32(code->args[0]);
      // An unreadable UIDVALIDITY becomes 0, while an unreadable UIDNEXT stays empty.
      if (code->name == "UIDVALIDITY") info.uidValidity = n.value_or(0);
      if (code->name == "UIDNEXT") info.uidNext = n;
      if (code->name == "HIGHESTMODSEQ" && !code->args.empty())
        info.highestModseq = parseModseq(code->args[0]);
    }
  }
  return info;
}

// The UIDs come back ascending and without duplicates, whatever order the server used;
// retryUnreadable relies on that for its binary search. An empty result means that the server said
// nothing matched.
std::vector<uint32_t> IMAPClient::uidSearch(const std::vector<IMAPArg>& criteria) {
  std::vector<IMAPArg> args{IMAPArg::raw("UID SEARCH")};
  args.insert(args.end(), criteria.begin(), criteria.end());
  const IMAPCommandResult r = command(args);
  std::vector<uint32_t> uids;
  // An answer in neither form is no answer: read as "nothing matched", it would take the
  // messages asked about out of the inbox, or a new sync's cursor past them.
  bool answered = false;
  for (const IMAPUntagged& u : r.untagged) {
    if (u.kind == "SEARCH") {
      answered = true;
      for (const IMAPValue& v : u.values)
        if (auto t = v.text())
          if (auto n = parseUInt32(*t)) uids.push_back(*n);
    } else if (u.kind == "ESEARCH") {
      // Keeps an earlier true: an ESEARCH for another command returns false and must not cancel an
      // answer already read.
      answered = readESearch(u, lastTag_, uids) || answered;
    }
  }
  if (!answered) throw IMAPError::protocolError("the server gave no answer to SEARCH");
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

// Adds the UIDs of one ESEARCH answer to uids and returns false if it belongs to another command.
// For (TAG \"N0007\") UID ALL 3:5,9 and the tag N0007 it adds 3, 4, 5 and 9.
bool IMAPClient::readESearch(const IMAPUntagged& u, std::string_view tag,
                             std::vector<uint32_t>& uids) {
  size_t i = 0;
  // (TAG "N0001"): the answer of another command is not this one's.
  if (!u.values.empty() && u.values[0].list()) {
    const auto& correlator = *u.values[0].list();
    if (correlator.size() >= 2 && correlator[0].text() &&
        upperAscii(*correlator[0].text()) == "TAG" && correlator[1].text() != tag)
      return false;
    ++i;
  }
  // Result items come as a name and its value; UID alone says the numbers are UIDs. Without ALL
  // nothing matched, unless the answer counts or bounds matches it does not list: MIN, MAX or a
  // COUNT above 0 alone tell that something matched, not what.
  bool all = false;
  bool unlisted = false;
  for (; i < u.values.size(); ++i) {
    const auto name = u.values[i].text();
    // UID has no value after it. Taking the next element as its value would shift the remaining
    // pairs by one.
    if (name && upperAscii(*name) == "UID") continue;
    if (i + 1 >= u.values.size()) break;
    const IMAPValue& value = u.values[++i];
    const std::string item = name ? upperAscii(*name) : "";
    if (item == "MIN" || item == "MAX" || (item == "COUNT" && value.text() != "0")) unlisted = true;
    if (item != "ALL") continue;
    all = true;
    const auto set = value.text();
    if (!set) throw IMAPError::protocolError("unreadable ESEARCH answer");
    for (const auto& [lo, hi] : setRanges(*set)) {
      // Checked before the range is expanded, and in 64 bits: a short text such as 1:4294967295
      // would otherwise fill the memory. The UIDs already collected count too.
      if (uint64_t{hi} - lo + 1 + uids.size() > kMaxSearchAnswer)
        throw IMAPError::protocolError("too many messages in a SEARCH answer");
      // The counter is 64 bits wide because a 32-bit one would wrap to 0 after 4294967295 and the
      // loop would not end.
      for (uint64_t n = lo; n <= hi; ++n) uids.push_back(static_cast<uint32_t>(n));
    }
  }
  if (unlisted && !all)
    throw IMAPError::protocolError("an ESEARCH answer that does not list the messages found");
  return true;
}

std::vector<uint32_t> IMAPClient::uidSearch(std::string_view criteria) {
  return uidSearch(std::vector<IMAPArg>{IMAPArg::raw(std::string(criteria))});
}

std::vector<IMAPFetch> IMAPClient::uidFetch(std::string_view set, std::string_view items) {
  // uidSet gives an empty text for no UIDs, and a UID FETCH without a set is not a valid command,
  // so nothing is sent.
  if (set.empty()) return {};
  const auto ranges = setRanges(set);
  const IMAPCommandResult r =
      command({IMAPArg::raw("UID FETCH " + std::string(set) + " " + std::string(items))}, &ranges);
  // One answer per UID asked for: a UID the set does not name (an unsolicited flag change) is
  // left out, and a repeated one adds its items to the first answer, so nothing is stored twice.
  std::vector<IMAPFetch> out;
  std::map<uint32_t, size_t> seen;
  for (const IMAPUntagged& u : r.untagged) {
    if (u.kind != "FETCH") continue;
    IMAPFetch f(u.number, u.values);
    const auto uid = f.uid();
    if (!uid || std::none_of(ranges.begin(), ranges.end(), [&](const auto& range) {
          return *uid >= range.first && *uid <= range.second;
        }))
      continue;
    if (auto at = seen.find(*uid); at != seen.end()) {
      // Where both answers carry the same item, the later value wins.
      for (auto& [name, value] : f.items) out[at->second].items.insert_or_assign(name, value);
      continue;
    }
    // Holds the position and not a pointer, as out may move its elements when it grows.
    seen.emplace(*uid, out.size());
    out.push_back(std::move(f));
  }
  return out;
}

// Sends several UID FETCH commands in one go, without waiting for answers between them. All lines
// are checked and joined first, so a throw for a bad set leaves nothing sent. The result must go
// to collect, which matches tags and ranges by their common index; an empty set gets neither.
IMAPClient::SentFetches IMAPClient::sendFetches(const std::vector<std::string>& sets,
                                                std::string_view items) {
  SentFetches sent;
  Bytes out;
  for (const auto& set : sets) {
    if (set.empty()) continue;
    const std::string line = "UID FETCH " + set + " " + std::string(items);
    if (line.find_first_of("\r\n") != std::string::npos)
      throw IMAPError::protocolError("line break in a command argument");
    // The 16 leaves room for the tag, the space and the line break.
    if (line.size() + 16 > kMaxLineBytes) throw IMAPError::protocolError("command line too long");
    sent.tags.push_back(nextTag());
    sent.ranges.push_back(setRanges(set));
    out.append(sent.tags.back()).append(" ").append(line).append("\r\n");
  }
  if (!out.empty()) stream_->send(out);
  return sent;
}

// Reads until all commands of the batch are completed, even after one has failed: responses left
// unread would be met by the next command. The first failure is thrown at the end, and the items
// gathered by then are dropped with it.
std::vector<IMAPFetch> IMAPClient::collect(const SentFetches& sent) {
  const CommandClock clock(*this);
  auto names = [](const std::vector<std::pair<uint32_t, uint32_t>>& ranges, uint32_t uid) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const auto& range) {
      return uid >= range.first && uid <= range.second;
    });
  };
  std::vector<IMAPFetch> out;
  std::map<uint32_t, size_t> seen;
  Gathering gathering(*this, [&](uint32_t uid) {
    return std::any_of(sent.ranges.begin(), sent.ranges.end(),
                       [&](const auto& ranges) { return names(ranges, uid); });
  });
  std::optional<IMAPError> failed;
  std::vector<bool> completed(sent.tags.size(), false);
  size_t current = 0;  // the first command not yet completed
  while (current < sent.tags.size()) {
    IMAPResponse r = readResponse();
    if (r.kind == IMAPResponse::Kind::untagged) {
      gathering.add(r.untagged);
      if (r.untagged.kind != "FETCH") continue;
      IMAPFetch f(r.untagged.number, r.untagged.values);
      const auto uid = f.uid();
      if (!uid) continue;
      bool asked = false;
      // Commands before current are completed, so a FETCH for a UID that they alone named is taken
      // as unsolicited and left out.
      for (size_t i = current; i < sent.ranges.size() && !asked; ++i)
        asked = names(sent.ranges[i], *uid);
      if (!asked) continue;
      if (auto at = seen.find(*uid); at != seen.end()) {
        for (auto& [name, value] : f.items) out[at->second].items.insert_or_assign(name, value);
        continue;
      }
      seen.emplace(*uid, out.size());
      out.push_back(std::move(f));
      continue;
    }
    if (r.kind == IMAPResponse::Kind::continuation) continue;
    const auto it = std::find(sent.tags.begin(), sent.tags.end(), r.tag);
    if (it == sent.tags.end()) continue;
    const auto index = static_cast<size_t>(it - sent.tags.begin());
    if (completed[index]) continue;
    // Completions may come out of order. If the second of three commands ends first, current stays
    // at 0; when the first ends, it moves on to 2.
    completed[index] = true;
    while (current < completed.size() && completed[current]) ++current;
    if (r.status == "OK" || failed) continue;
    failed = r.status == "BAD" ? IMAPError::bad(r.text) : IMAPError::no(r.text);
  }
  if (failed) throw *failed;
  return out;
}

// Reads a set into pairs of low and high without expanding them, so even a huge range costs one
// pair. 5,9:7,12:* gives 5 to 5, 7 to 9 and 12 to 4294967295. Pieces that are not numbers are
// skipped, and the order of the text is kept.
std::vector<std::pair<uint32_t, uint32_t>> IMAPClient::setRanges(std::string_view set) {
  constexpr uint32_t kStar = std::numeric_limits<uint32_t>::max();
  auto number = [&](std::string_view text) -> std::optional<uint32_t> {
    if (text == "*") return kStar;
    return parseUInt32(text);
  };
  std::vector<std::pair<uint32_t, uint32_t>> out;
  size_t pos = 0;
  // The comparison includes the end so that the last piece is read; after it, pos is one past the
  // size and the loop ends.
  while (pos <= set.size()) {
    const size_t comma = std::min(set.find(',', pos), set.size());
    const std::string_view piece = set.substr(pos, comma - pos);
    pos = comma + 1;
    const size_t colon = piece.find(':');
    const auto lo = number(piece.substr(0, colon));
    const auto hi = colon == std::string_view::npos ? lo : number(piece.substr(colon + 1));
    if (!lo || !hi) continue;
    out.emplace_back(std::min(*lo, *hi), std::max(*lo, *hi));
  }
  return out;
}

void IMAPClient::uidStore(std::string_view set, std::string_view operation,
                          const std::vector<std::string>& flags) {
  if (set.empty()) return;
  command("UID STORE " + std::string(set) + " " + std::string(operation) + " (" +
          joined(flags, " ") + ")");
}

// Sends one command per run, so a throw can leave the earlier runs already changed.
void IMAPClient::uidStore(const std::vector<uint32_t>& uids, std::string_view operation,
                          const std::vector<std::string>& flags) {
  for (const auto& run : uidRuns(uids, kMaxExpand)) uidStore(uidSet(run), operation, flags);
}

// Changes flags on messages whose mod-sequence is not above since. Those the server refused are
// returned in modified, and the new mod-sequences it reported for the others in modseqs; a UID in
// neither had no mod-sequence reported.
IMAPClient::ConditionalStore IMAPClient::uidStoreUnchangedSince(
    const std::vector<uint32_t>& uids, uint64_t since, std::string_view operation,
    const std::vector<std::string>& flags) {
  ConditionalStore out;
  for (const auto& run : uidRuns(uids, kMaxExpand)) {
    const IMAPCommandResult r =
        command("UID STORE " + uidSet(run) + " (UNCHANGEDSINCE " + std::to_string(since) + ") " +
                std::string(operation) + " (" + joined(flags, " ") + ")");
    std::set<uint32_t> modified;
    // The refused UIDs stand in the MODIFIED code of the tagged OK. Its ranges are matched against
    // the run instead of being expanded: for a run of 4, 5 and 9, MODIFIED 5:9 gives 5 and 9, not
    // 6 to 8.
    if (auto code = IMAPParser::responseCode(r.text);
        code && code->name == "MODIFIED" && !code->args.empty())
      for (const auto& [lo, hi] : setRanges(code->args[0]))
        for (uint32_t uid : run)
          if (uid >= lo && uid <= hi) modified.insert(uid);
    out.modified.insert(out.modified.end(), modified.begin(), modified.end());
    for (const IMAPUntagged& u : r.untagged) {
      if (u.kind != "FETCH") continue;
      const IMAPFetch f(u.number, u.values);
      const auto uid = f.uid();
      const auto modseq = f.modseq();
      // A mod-sequence reported for a refused message does not come from this change, and a UID
      // outside the run was not asked about; neither may be recorded as a result of this store.
      if (!uid || !modseq || modified.count(*uid) ||
          std::find(run.begin(), run.end(), *uid) == run.end())
        continue;
      out.modseqs[*uid] = *modseq;
    }
  }
  return out;
}

// Returns the new UID in the target for each former UID the server reported. Runs are moved one
// after the other, so a throw can leave earlier ones moved.
std::map<uint32_t, uint32_t> IMAPClient::uidMove(
    const std::vector<uint32_t>& uids, const std::string& target,
    const std::function<void(const std::vector<uint32_t>&)>& copied) {
  std::map<uint32_t, uint32_t> out;
  for (const auto& run : uidRuns(uids, kMaxExpand)) out.merge(uidMoveSet(run, target, copied));
  return out;
}

std::map<uint32_t, uint32_t> IMAPClient::uidMoveSet(
    const std::vector<uint32_t>& run, const std::string& target,
    const std::function<void(const std::vector<uint32_t>&)>& copied) {
  const std::string set = uidSet(run);
  if (capabilities_.count("MOVE")) {
    // The COPYUID code may come with the tagged OK or in an untagged OK before it, so both are
    // searched. An empty map means that the messages were moved but their new UIDs are unknown.
    const IMAPCommandResult r = command({IMAPArg::raw("UID MOVE " + set), astring(target)});
    if (auto map = copyUID(r.text)) return *map;
    for (const IMAPUntagged& u : r.untagged)
      if (u.kind == "OK")
        if (auto map = copyUID(u.text)) return *map;
    return {};
  }
  const IMAPCommandResult made = command({IMAPArg::raw("UID COPY " + set), astring(target)});
  // Called once the copies exist and before the originals are marked, so the caller knows of the
  // copies even if a later step throws. The UID MOVE path does not call it.
  if (copied) copied(run);
  uidStore(set, "+FLAGS.SILENT", {"\\Deleted"});
  // A plain EXPUNGE would also remove what another client only marked \Deleted; without UIDPLUS
  // the copy and the flag stay until the server or that client expunges.
  if (capabilities_.count("UIDPLUS")) command("UID EXPUNGE " + set);
  // The new UIDs come with the answer to COPY, not with those to the store or the expunge, which
  // is why that result was kept.
  return copyUID(made.text).value_or(std::map<uint32_t, uint32_t>{});
}

// Returns the UIDVALIDITY and UID of the stored message from the APPENDUID code. nullopt means
// that it was stored but the server did not tell where; a refusal is thrown by command().
std::optional<std::pair<uint32_t, uint32_t>> IMAPClient::append(
    const std::string& mailbox, const std::vector<std::string>& flags, const Bytes& message) {
  const IMAPCommandResult r =
      command({IMAPArg::raw("APPEND"), astring(mailbox),
               IMAPArg::raw("(" + joined(flags, " ") + ")"), IMAPArg::literal(message)});
  auto code = IMAPParser::responseCode(r.text);
  if (!code || code->name != "APPENDUID" || code->args.size() != 2) return std::nullopt;
  auto validity = parseUInt32(code->args[0]);
  auto uid = parseUInt32(code->args[1]);
  if (!validity || !uid) return std::nullopt;
  return std::pair{*validity, *uid};
}

// Printable ASCII becomes a quoted string with backslash and quote escaped. Text with any other
// byte is sent as a literal, which may hold line breaks and bytes above 0x7E that a quoted string
// could not carry here.
IMAPArg IMAPClient::astring(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7E) return IMAPArg::literal(Bytes(text));
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return IMAPArg::raw(std::move(out));
}

// Sorts, drops duplicates and joins neighbours: 9, 3, 5, 4, 9 gives 3:5,9.
std::string IMAPClient::uidSet(std::vector<uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::string out;
  for (size_t i = 0; i < uids.size();) {
    size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(uids[i]);
    if (j > i) out += ":" + std::to_string(uids[j]);
    i = j + 1;
  }
  return out;
}

namespace {
size_t digitsOf(uint32_t n) {
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}
}  // namespace

// Tells how long the text of uidSet would be with uid added, without building it. UIDs must come
// in ascending order and without duplicates.
size_t UIDSetLength::with(uint32_t uid) const {
  const size_t digits = digitsOf(uid);
  if (!last_) return digits;
  // A neighbour extends the last piece. After 3 (one byte), 4 adds a colon and a digit for 3:4,
  // three bytes; 5 then replaces the 4, so 3 + 1 - 1 stays at three. A 9 after that takes the line
  // below: a comma and a digit, five bytes for 3:5,9.
  if (uid == *last_ + 1) return bytes_ + digits + (endDigits_ == 0 ? 1 : 0) - endDigits_;
  return bytes_ + 1 + digits;
}

void UIDSetLength::add(uint32_t uid) {
  // Measured before the fields change, since with() reads them. An endDigits_ of 0 marks a last
  // piece that is still a single number, without a colon.
  const size_t grown = with(uid);
  endDigits_ = last_ && uid == *last_ + 1 ? digitsOf(uid) : 0;
  bytes_ = grown;
  last_ = uid;
}

// Cuts the UIDs into ascending runs that each keep to maxCount and whose uidSet text keeps to
// maxBytes. With a maxCount of 2, the UIDs 1, 2 and 3 give 1, 2 and then 3. No UIDs give no runs,
// so loops over the result send nothing.
std::vector<std::vector<uint32_t>> IMAPClient::uidRuns(std::vector<uint32_t> uids, size_t maxCount,
                                                       size_t maxBytes) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::vector<std::vector<uint32_t>> out;
  UIDSetLength length;
  for (uint32_t uid : uids) {
    // A maxCount of 0 is treated as 1. The UID is added after a new run is opened whatever its
    // length, so one that alone exceeds maxBytes still gets a run of its own.
    if (out.empty() || out.back().size() >= std::max<size_t>(maxCount, 1) ||
        length.with(uid) > maxBytes) {
      out.emplace_back();
      length = {};
    }
    length.add(uid);
    out.back().push_back(uid);
  }
  return out;
}

// Expands a set into single numbers in the order of its pieces, which copyUID needs to pair two
// sets. Gives nullopt above kMaxExpand numbers; unlike setRanges it does not know the star.
std::optional<std::vector<uint32_t>> IMAPClient::expandSet(std::string_view set) {
  std::vector<uint32_t> out;
  size_t pos = 0;
  while (pos <= set.size()) {
    const size_t comma = std::min(set.find(',', pos), set.size());
    const std::string_view piece = set.substr(pos, comma - pos);
    pos = comma + 1;
    std::vector<uint32_t> numbers;
    size_t p = 0;
    while (p <= piece.size()) {
      const size_t colon = std::min(piece.find(':', p), piece.size());
      if (colon > p)
        if (auto n = parseUInt32(piece.substr(p, colon - p))) numbers.push_back(*n);
      p = colon + 1;
    }
    if (numbers.size() == 2) {
      const uint32_t lo = std::min(numbers[0], numbers[1]);
      const uint32_t hi = std::max(numbers[0], numbers[1]);
      // The size is computed in 64 bits and checked before the loop, so a huge range is refused
      // without being expanded.
      if (uint64_t{hi} - lo + 1 + out.size() > kMaxExpand) return std::nullopt;
      for (uint64_t u = lo; u <= hi; ++u) out.push_back(static_cast<uint32_t>(u));
    } else {
      out.insert(out.end(), numbers.begin(), numbers.end());
      if (out.size() > kMaxExpand) return std::nullopt;
    }
  }
  return out;
}

std::optional<std::map<uint32_t, uint32_t>> IMAPClient::copyUID(std::string_view text) {
  auto code = IMAPParser::responseCode(text);
  // The three arguments are the target's UIDVALIDITY, which is not returned, the source UIDs and
  // the new ones.
  if (!code || code->name != "COPYUID" || code->args.size() != 3) return std::nullopt;
  auto from = expandSet(code->args[1]);
  auto to = expandSet(code->args[2]);
  // Sets of different sizes cannot be paired by position, and a wrong pair would tie a message to
  // another one's UID. With 4:6 and 11:13 the pairs are 4 to 11, 5 to 12 and 6 to 13.
  if (!from || !to || from->size() != to->size()) return std::nullopt;
  std::map<uint32_t, uint32_t> map;
  for (size_t i = 0; i < from->size(); ++i) map.emplace((*from)[i], (*to)[i]);
  return map;
}

}  // namespace norl::imap
