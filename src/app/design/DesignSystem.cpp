#include "app/design/DesignSystem.h"

#include <QQmlEngine>

#include "app/design/Symbols.h"
#include "app/design/Token.h"

namespace norl {

void DesignSystem::install(QQmlEngine& engine) {
  F::loadInterfaceFont();
  // The module's files live in the resources under /Norl.
  engine.addImportPath(QStringLiteral("qrc:/"));
  if (!engine.imageProvider(QString::fromLatin1(Symbols::providerId)))
    engine.addImageProvider(QString::fromLatin1(Symbols::providerId), new SymbolImageProvider);
}

}  // namespace norl
