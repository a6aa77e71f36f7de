/*
 * Checks an address or path and passes what qualifies to launch(), the single place that calls the
 * desktop. openMessageLink handles mailto itself and leaves the rest to openLink, which relies on
 * isWebLink; openFile resolves the path first and then looks for a folder that contains it. The
 * object holds nothing but its folder list, so calls can come in any order.
 */
#include "app/state/shared/UrlOpener.h"

#include <QDesktopServices>

#include <system_error>
#include <utility>

#include "core/store/NorlStore.h"
#include "core/util/Log.h"

namespace norl {

namespace {

// Compares whole path components, not characters, so /a/bc is not inside /a/b, while a folder
// counts as inside itself. Both paths must be resolved beforehand, since .. and links are not
// interpreted here.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

UrlOpener::UrlOpener(std::vector<std::filesystem::path> ownFolders)
    : folders_(std::move(ownFolders)) {}

bool UrlOpener::isWebLink(const QString& link) {
  const QUrl url(link.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

bool UrlOpener::openLink(const QString& link) {
  if (!isWebLink(link)) {
    // The scheme only: the address itself may be private.
    Log::ui.error("Refused to open a link with the scheme %{public}s",
                  QUrl(link.trimmed()).scheme().toStdString());
    return false;
  }
  return launch(QUrl(link.trimmed(), QUrl::StrictMode));
}

bool UrlOpener::openMessageLink(const QString& link) {
  const QUrl url(link.trimmed(), QUrl::StrictMode);
  if (url.isValid() && url.scheme().toLower() == QLatin1String("mailto") && !url.path().isEmpty())
    return launch(url);
  return openLink(link);
}

bool UrlOpener::openFile(const std::filesystem::path& path) {
  std::error_code error;
  // Symbolic links and .. are resolved before the folder check, so a link inside an own folder is
  // judged by where it points.
  const auto real = std::filesystem::canonical(path, error);
  if (error || !std::filesystem::is_regular_file(real, error)) {
    Log::ui.error("Refused to open a file that is missing or not a plain file");
    return false;
  }
  std::vector<std::filesystem::path> folders = folders_;
  if (folders.empty()) folders.push_back(NorlStore::defaultDirectory());
  for (const auto& folder : folders) {
    const auto base = std::filesystem::weakly_canonical(folder, error);
    if (!error && inside(real, base))
      return launch(QUrl::fromLocalFile(QString::fromStdString(real.string())));
  }
  Log::ui.error("Refused to open a file outside the program's folders");
  return false;
}

bool UrlOpener::launch(const QUrl& url) {
  return QDesktopServices::openUrl(url);
}

}  // namespace norl
