#pragma once

// The one way the program opens anything outside itself. Links that came from outside (Today
// items, join and note links, help pages) open only with http or https; files open only from
// inside the program's own folders. Everything else is refused and logged.

#include <QString>
#include <QUrl>

#include <filesystem>
#include <vector>

namespace norl {

class UrlOpener {
 public:
  // ownFolders: where files may be opened from; NorlStore::defaultDirectory() when empty.
  explicit UrlOpener(std::vector<std::filesystem::path> ownFolders = {});
  virtual ~UrlOpener() = default;

  // Opens a web link in the browser; false when it is no valid http or https address.
  bool openLink(const QString& link);
  // Opens a link clicked in a message body: a web link in the browser, a mailto link in the mail
  // program; false for any other scheme.
  bool openMessageLink(const QString& link);
  // Opens a file with its default program; false when it lies outside the own folders or does
  // not exist.
  bool openFile(const std::filesystem::path& path);
  // Whether openLink would open it.
  [[nodiscard]] static bool isWebLink(const QString& link);

 protected:
  // Hands the address to the desktop; tests replace it.
  virtual bool launch(const QUrl& url);

 private:
  std::vector<std::filesystem::path> folders_;
};

}  // namespace norl
