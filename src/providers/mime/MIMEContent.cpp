#include "providers/mime/MIMEContent.h"

#include <algorithm>
#include <unordered_set>

#include "core/util/Text.h"
#include "providers/mime/Charset.h"
#include "providers/mime/HTMLText.h"
#include "providers/mime/TextRules.h"

namespace norl::mime {
namespace {

constexpr int kMaxDepth = 100;

// A Content-ID or start value without its angle brackets and blanks.
std::string_view bare(std::string_view id) {
  id = detail::trimSpaces(id);
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
  return id;
}

// One shown body part in tree order. alternative numbers the outermost multipart/alternative
// holding it (-1 when none): a part there has its other renderings beside it.
struct Piece {
  bool html = false;
  std::string content;
  int alternative = -1;
};

// What a multipart/alternative has given so far: only its first plain and first HTML rendering
// are read.
struct Taken {
  bool plain = false;
  bool html = false;
};

// The Content-IDs that the HTML names through "cid:" URLs, percent-decoded and in lower case.
std::unordered_set<std::string> cidReferences(std::string_view html) {
  std::unordered_set<std::string> out;
  const std::string lower = text::asciiLower(html);
  for (size_t at = lower.find("cid:"); at != std::string::npos; at = lower.find("cid:", at)) {
    at += 4;
    size_t end = at;
    while (end < html.size() && html[end] != '"' && html[end] != '\'' && html[end] != '>' &&
           html[end] != ')' && html[end] != '<' && html[end] != ' ' && html[end] != '\t' &&
           html[end] != '\r' && html[end] != '\n')
      ++end;
    const std::string_view ref(lower.data() + at, end - at);
    out.insert(text::percentDecode(ref).value_or(std::string(ref)));
  }
  return out;
}

struct Walk {
  std::vector<Piece> pieces;
  int alternatives = 0;
  std::vector<AttachmentRef> attachments;
  // For each attachment, the Content-ID of a resource inside multipart/related (lower case), or
  // empty: such a part belongs to the HTML only when the HTML shows it.
  std::vector<std::string> resourceIds;

  // taken: set when the part is a child of an alternative; outer: see Piece.
  void visit(const MIMEPart& part, bool inRelated, int depth, int outer = -1,
             Taken* taken = nullptr) {
    // A multipart entity that was never split (no usable boundary, or nested too deep) still
    // holds its body: it is read as a plain-text leaf so its words are not lost.
    const bool unsplit = part.isMultipart() && part.parts.empty() && !part.body.empty();
    if (part.isMultipart() && !unsplit) {
      // Trees built by hand (a provider's own payload) get the same depth bound as parsed ones.
      if (depth > kMaxDepth) return;
      const bool related = inRelated || part.contentType == "multipart/related";
      Taken mine;
      Taken* alternative = nullptr;
      if (part.contentType == "multipart/alternative") {
        alternative = &mine;
        if (outer < 0) outer = alternatives++;
      }
      // The root of multipart/related is the part its start parameter names, else the first.
      const MIMEPart* root = nullptr;
      if (part.contentType == "multipart/related")
        if (auto start = part.params.find("start"); start != part.params.end())
          for (const MIMEPart& child : part.parts)
            if (const std::string* id = child.headers.find("Content-ID");
                id && bare(*id) == bare(start->second)) {
              root = &child;
              break;
            }
      if (root) visit(*root, related, depth + 1, outer, alternative);
      for (const MIMEPart& child : part.parts)
        if (&child != root) visit(child, related, depth + 1, outer, alternative);
      return;
    }
    const std::optional<HeaderValue> disp = part.disposition();
    const std::string disposition = disp ? disp->value : std::string();
    const std::optional<std::string> filename = part.filename(disp);
    const bool isPlain = unsplit || part.contentType == "text/plain";
    const bool isHtml = part.contentType == "text/html";
    if ((isPlain || isHtml) && disposition != "attachment" && !filename) {
      // A later part of a mixed message (a digest's next article, a list footer, the text after
      // an attachment) is read on; only another rendering in the same alternative is left out.
      bool first = true;
      if (taken) {
        bool& seen = isPlain ? taken->plain : taken->html;
        first = !seen;
        seen = true;
      }
      if (!first && disposition != "inline") return;
      const std::optional<std::string> cs = part.textCharset();
      pieces.push_back(
          {isHtml,
           Charset::decode(part.body, cs ? std::optional<std::string_view>(*cs) : std::nullopt),
           outer});
      return;
    }
    std::string resourceId;
    if (const std::string* cid = part.headers.find("Content-ID");
        cid && inRelated && disposition != "attachment") {
      resourceId = text::asciiLower(bare(*cid));
      if (resourceId.empty()) resourceId = "<>";  // an empty Content-ID is never referenced
    }
    AttachmentRef ref;
    ref.id = part.attachmentId ? *part.attachmentId : part.partId;
    ref.filename = filename ? *filename
                            : (part.contentType == "message/rfc822" ? "message.eml" : "attachment");
    ref.mimeType = part.contentType;
    ref.size = part.declaredSize ? *part.declaredSize : static_cast<int64_t>(part.body.size());
    attachments.push_back(std::move(ref));
    resourceIds.push_back(std::move(resourceId));
  }
};

void join(std::optional<std::string>& to, std::string_view piece) {
  if (!to) {
    to = std::string(piece);
    return;
  }
  *to += "\n";
  *to += piece;
}

}  // namespace

MIMEContent MIMEContent::extract(const MIMEPart& root) {
  Walk w;
  w.visit(root, false, 0);
  std::vector<char> altHasHtml(static_cast<size_t>(w.alternatives), 0);
  for (const Piece& p : w.pieces)
    if (p.html && p.alternative >= 0) altHasHtml[static_cast<size_t>(p.alternative)] = 1;
  std::optional<std::string> text, html;
  for (const Piece& p : w.pieces)
    if (!p.html) join(text, p.content);
  // The HTML holds every shown part in order: a plain part goes in as a block of its own unless
  // its alternative already renders it in HTML.
  const bool anyHtml =
      std::any_of(w.pieces.begin(), w.pieces.end(), [](auto& p) { return p.html; });
  if (anyHtml)
    for (const Piece& p : w.pieces) {
      if (p.html)
        join(html, p.content);
      else if (p.alternative < 0 || !altHasHtml[static_cast<size_t>(p.alternative)])
        join(html, HTMLText::plainBlock(p.content));
    }
  // An image of multipart/related that the HTML never shows is a file the sender attached.
  if (std::any_of(w.resourceIds.begin(), w.resourceIds.end(),
                  [](auto& id) { return !id.empty(); })) {
    const std::unordered_set<std::string> shown = cidReferences(html.value_or(std::string()));
    size_t kept = 0;
    for (size_t i = 0; i < w.attachments.size(); ++i) {
      if (!w.resourceIds[i].empty() && shown.count(w.resourceIds[i])) continue;
      if (kept != i) w.attachments[kept] = std::move(w.attachments[i]);
      ++kept;
    }
    w.attachments.resize(kept);
  }
  MIMEContent c;
  if (text) {
    const std::string_view trimmed = detail::trimWhite(*text);
    if (trimmed.size() == text->size()) {
      c.text = std::move(*text);
    } else {
      c.text = std::string(trimmed);
    }
  } else if (html) {
    c.text = std::string(detail::trimWhite(HTMLText::toText(*html)));
  }
  c.html = std::move(html);
  c.attachments = std::move(w.attachments);
  return c;
}

}  // namespace norl::mime
