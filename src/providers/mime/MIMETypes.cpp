/*
 * Maps a file-name extension to a MIME type by one lookup in a constant in-memory table, with a
 * generic binary type as the fallback.
 */
#include "providers/mime/MIMETypes.h"

#include <map>

#include "providers/mime/TextRules.h"

namespace norl::mime {

std::string MIMETypes::forExtension(std::string_view extension) {
  // Built once, on the first call, and only read afterwards. Keys must be lower case and have no
  // dot, because the argument is lowered before the lookup: "PDF" finds "pdf", while a key written
  // "PDF" could never match.
  static const std::map<std::string, std::string, std::less<>> table = {
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"heic", "image/heic"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
      {"md", "text/markdown"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"ics", "text/calendar"},
      {"eml", "message/rfc822"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"key", "application/vnd.apple.keynote"},
      {"pages", "application/vnd.apple.pages"},
      {"numbers", "application/vnd.apple.numbers"},
      {"mov", "video/quicktime"},
      {"mp4", "video/mp4"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
  };
  if (auto it = table.find(detail::lower(extension)); it != table.end()) return it->second;
  // Reached for an empty extension too, and for ".pdf" or "tar.gz", since the argument is matched
  // whole.
  return "application/octet-stream";
}

}  // namespace norl::mime
