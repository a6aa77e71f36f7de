// norl: the mail and calendar program. Everything lives in the norl_app library, so tests and
// the snapshot renderer run the same code.
#include <QtQml/qqmlextensionplugin.h>

#include "app/shell/Entry.h"

// The QML module is linked statically.
Q_IMPORT_QML_PLUGIN(NorlPlugin)

int main(int argc, char** argv) { return norl::Entry::main(argc, argv); }
