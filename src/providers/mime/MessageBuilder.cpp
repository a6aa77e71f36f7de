/*
 * Serialises an outgoing message into mail bytes and holds the subject rules used for replies and
 * threading. build gathers the header fields in an ordered list while it makes the body, because
 * the body's shape decides the last field, Content-Type; only then does it join fields, an empty
 * line and body. Whoever assembles a message must call checkAddresses first, as
 * OutgoingMessage::forDraft does. The functions share no state, so equal seeds give equal
 * boundaries.
 */
#include "providers/mime/MessageBuilder.h"

#include <cstdio>
#include <utility>

#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "providers/mime/AddressParser.h"
#include "providers/mime/Base64.h"
#include "providers/mime/EncodedWords.h"
#include "providers/mime/HTMLText.h"
#include "providers/mime/MailDate.h"
#include "providers/mime/QuotedPrintable.h"
#include "providers/mime/TextRules.h"

namespace norl::mime {
namespace {

constexpr std::string_view kCrlf = "\r\n";

// Each address after the first goes on a continuation line: the CRLF plus space is a header fold,
// so a long list does not become one long line. An empty list gives an empty string, so build
// leaves out To or Cc instead.
std::string joinAddresses(const std::vector<Person>& people) {
  std::string out;
  for (const Person& p : people) {
    if (!out.empty()) out += ",\r\n ";
    out += AddressParser::format(p);
  }
  return out;
}

// A file name inside a quoted parameter. A name holding a backslash or a double quote is always
// written as encoded words: pasted into the quoted string it would end the string or escape the
// next character, and readers disagree on how to undo either.
std::string quotedName(std::string_view filename) {
  const bool unsafe = filename.find_first_of("\\\"") != std::string_view::npos;
  std::string encoded =
      unsafe ? EncodedWords::encode(filename) : EncodedWords::encodeIfNeeded(filename);
  // Undoes header folds, so the parameter value stays on one line.
  encoded = detail::replaced(encoded, "\r\n ", " ");
  // A quote still left here would end the quoted string early, so it becomes an apostrophe.
  encoded = detail::replaced(encoded, "\"", "'");
  return "\"" + encoded + "\"";
}

// Cuts the encoding into lines of 76 characters: 136 characters give lines of 76 and 60. No line
// break follows the last line, so the caller adds it.
void appendBase64Lines(std::string& out, std::string_view data) {
  const std::string b64 = Base64::encode(data);
  for (size_t i = 0; i < b64.size(); i += 76) {
    if (i > 0) out += kCrlf;
    out.append(b64, i, 76);
  }
}

}  // namespace

Bytes MessageBuilder::build(const OutgoingMessage& m, std::string_view boundarySeed) {
  // The names are views of string literals, so they outlive the list. List order is output order.
  std::vector<std::pair<std::string_view, std::string>> fields;
  fields.emplace_back("From", AddressParser::format(m.from));
  if (!m.to.empty()) fields.emplace_back("To", joinAddresses(m.to));
  if (!m.cc.empty()) fields.emplace_back("Cc", joinAddresses(m.cc));
  fields.emplace_back("Subject", EncodedWords::encodeIfNeeded(m.subject));
  fields.emplace_back("Date", MailDate::format(m.date));
  fields.emplace_back("Message-ID", m.messageId);
  // Checked here too, since the message's members are public and can be set without forDraft.
  if (m.inReplyTo && OutgoingMessage::isSafeMessageId(*m.inReplyTo))
    fields.emplace_back("In-Reply-To", *m.inReplyTo);
  std::string refs;
  for (const std::string& r : m.references) {
    // An unsafe id is dropped alone; the others keep their order.
    if (!OutgoingMessage::isSafeMessageId(r)) continue;
    if (!refs.empty()) refs += "\r\n ";
    refs += r;
  }
  if (!refs.empty()) fields.emplace_back("References", std::move(refs));
  fields.emplace_back("MIME-Version", "1.0");

  // Seed "a1-b2" gives "norl-alt-a1b2" and "norl-mixed-a1b2". The differing prefixes keep inner
  // and outer delimiters apart. Quoted-printable leaves letters and dashes as they are, so the
  // seed must be one that the text does not contain.
  std::string seed;
  for (char c : boundarySeed)
    if (c != '-') seed.push_back(c);
  const std::string alt = "norl-alt-" + seed;
  const std::string mixed = "norl-mixed-" + seed;

  std::string alternative;
  // Plain text comes first because multipart/alternative lists its parts from simplest to richest,
  // and readers prefer the last one they can show.
  alternative += "--" + alt + "\r\nContent-Type: text/plain; charset=utf-8\r\n";
  alternative += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
  alternative += QuotedPrintable::encode(m.text);
  // The CRLF before the dashes belongs to the delimiter, not to the text, so the part gains no
  // extra line.
  alternative += "\r\n--" + alt + "\r\nContent-Type: text/html; charset=utf-8\r\n";
  alternative += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
  alternative += QuotedPrintable::encode(HTMLText::fromPlainText(m.text));
  alternative += "\r\n--" + alt + "--\r\n";

  std::string body;
  if (m.attachments.empty()) {
    fields.emplace_back("Content-Type", "multipart/alternative; boundary=\"" + alt + "\"");
    body = std::move(alternative);
  } else {
    fields.emplace_back("Content-Type", "multipart/mixed; boundary=\"" + mixed + "\"");
    body +=
        "--" + mixed + "\r\nContent-Type: multipart/alternative; boundary=\"" + alt + "\"\r\n\r\n";
    // This block ends in CRLF, so the next outer delimiter starts on a line of its own.
    body += alternative;
    for (const OutgoingAttachment& a : m.attachments) {
      const std::string name = quotedName(a.filename);
      body += "--" + mixed + "\r\n";
      body += "Content-Type: " + a.mimeType + "; name=" + name + "\r\n";
      body += "Content-Disposition: attachment; filename=" + name + "\r\n";
      body += "Content-Transfer-Encoding: base64\r\n\r\n";
      appendBase64Lines(body, a.data);
      // Ends the last base64 line; without it the next delimiter would be joined to the data.
      body += kCrlf;
    }
    body += "--" + mixed + "--\r\n";
  }

  std::string out;
  out.reserve(body.size() + 1024);
  for (size_t i = 0; i < fields.size(); ++i) {
    // The separator goes between fields, so the two CRLFs after the loop end the last field and
    // make the empty line before the body.
    if (i > 0) out += kCrlf;
    out += fields[i].first;
    out += ": ";
    out += fields[i].second;
  }
  out += "\r\n\r\n";
  out += body;
  return out;
}

void MessageBuilder::checkAddresses(const std::vector<Person>& people) {
  for (const Person& p : people) {
    if (EmailAddress::isValid(p.email)) continue;
    Log::mail.error("Refused to build a message with an invalid address");
    throw ProviderError::failed(text::quotedLiteral(p.email) + " is not a valid email address");
  }
}

// The prefix test uses a lower-case copy, while the result keeps the subject's own case: " RE:
// Lunch" gives "RE: Lunch". Other prefixes are not recognised, so "AW: Lunch" becomes "Re: AW:
// Lunch".
std::string MessageBuilder::replySubject(std::string_view subject) {
  const std::string_view trimmed = detail::trimSpaces(subject);
  if (detail::lower(trimmed).rfind("re:", 0) == 0) return std::string(trimmed);
  return "Re: " + std::string(trimmed);
}

// Repeats until a pass removes nothing, since prefixes and tags can be nested in any order: "Re:
// [dev] AW: Plan" becomes "aw: plan" after the first pass and "plan" after the second. Each change
// shortens the string, so the loop ends. The result can be empty, as for "[dev]".
std::string MessageBuilder::normalizedSubject(std::string_view subject) {
  // Entries must be lower case, as they are compared with the lowered subject. The accented one is
  // split into two literals because the "f" would otherwise be read as a further hex digit of the
  // escape.
  static constexpr std::string_view kPrefixes[] = {"re:",
                                                   "fwd:",
                                                   "fw:",
                                                   "aw:",
                                                   "tr:",
                                                   "sv:",
                                                   "vs:",
                                                   "r\xC3\xA9"
                                                   "f:",
                                                   "ref:"};
  std::string s = detail::lower(detail::trimSpaces(subject));
  bool changed = true;
  while (changed) {
    changed = false;
    for (std::string_view prefix : kPrefixes) {
      if (s.rfind(prefix, 0) == 0) {
        s = std::string(detail::trimSpaces(std::string_view(s).substr(prefix.size())));
        changed = true;
      }
    }
    if (!s.empty() && s[0] == '[') {
      // A "[" that is never closed is part of the subject and stays.
      if (const size_t close = s.find(']'); close != std::string::npos) {
        s = std::string(detail::trimSpaces(std::string_view(s).substr(close + 1)));
        changed = true;
      }
    }
  }
  return s;
}

}  // namespace norl::mime
