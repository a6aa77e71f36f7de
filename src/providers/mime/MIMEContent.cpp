#include "providers/mime/MIMEContent.h"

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

struct Walk {
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::vector<AttachmentRef> attachments;

  // plainTaken: set when the part is a child of an alternative, whose first plain text is the
  // only one read.
  void visit(const MIMEPart& part, bool inRelated, int depth, bool* plainTaken = nullptr) {
    // A multipart entity that was never split (no usable boundary, or nested too deep) still
    // holds its body: it is read as a plain-text leaf so its words are not lost.
    const bool unsplit = part.isMultipart() && part.parts.empty() && !part.body.empty();
    if (part.isMultipart() && !unsplit) {
      // Trees built by hand (a provider's own payload) get the same depth bound as parsed ones.
      if (depth > kMaxDepth) return;
      const bool related = inRelated || part.contentType == "multipart/related";
      bool taken = false;
      bool* alternative = part.contentType == "multipart/alternative" ? &taken : nullptr;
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
      if (root) visit(*root, related, depth + 1, alternative);
      for (const MIMEPart& child : part.parts)
        if (&child != root) visit(child, related, depth + 1, alternative);
      return;
    }
    const std::optional<HeaderValue> disp = part.disposition();
    const std::string disposition = disp ? disp->value : std::string();
    const std::optional<std::string> filename = part.filename(disp);
    const bool isPlain = unsplit || part.contentType == "text/plain";
    const bool isHtml = part.contentType == "text/html";
    if ((isPlain || isHtml) && disposition != "attachment" && !filename) {
      const std::optional<std::string> cs = part.charset();
      std::string decoded =
          Charset::decode(part.body, cs ? std::optional<std::string_view>(*cs) : std::nullopt);
      if (isPlain) {
        const bool first = !plainTaken || !*plainTaken;
        if (plainTaken) *plainTaken = true;
        if (!text) {
          text = std::move(decoded);
        } else if (disposition == "inline" || first) {
          // A later text of a mixed message (a digest's next article, a report's status) is
          // read on; only another rendering of the same text in an alternative is left out.
          *text += "\n";
          *text += decoded;
        }
      } else if (!html) {
        html = std::move(decoded);
      }
      return;
    }
    if (inRelated && part.headers.find("Content-ID") != nullptr && disposition != "attachment")
      return;
    AttachmentRef ref;
    ref.id = part.attachmentId ? *part.attachmentId : part.partId;
    ref.filename = filename ? *filename
                            : (part.contentType == "message/rfc822" ? "message.eml" : "attachment");
    ref.mimeType = part.contentType;
    ref.size = part.declaredSize ? *part.declaredSize : static_cast<int64_t>(part.body.size());
    attachments.push_back(std::move(ref));
  }
};

}  // namespace

MIMEContent MIMEContent::extract(const MIMEPart& root) {
  Walk w;
  w.visit(root, false, 0);
  MIMEContent c;
  if (w.text) {
    const std::string_view trimmed = detail::trimWhite(*w.text);
    if (trimmed.size() == w.text->size()) {
      c.text = std::move(*w.text);
    } else {
      c.text = std::string(trimmed);
    }
  } else if (w.html) {
    c.text = std::string(detail::trimWhite(HTMLText::toText(*w.html)));
  }
  c.html = std::move(w.html);
  c.attachments = std::move(w.attachments);
  return c;
}

}  // namespace norl::mime
