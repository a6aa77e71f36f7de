// The sources of this program. Each source folder provides a function returning its entry; add
// it here.

#include "sources/SourceCatalog.h"

namespace norl {

SourceCatalog SourceCatalog::builtIn() {
  SourceCatalog catalog;
  return catalog;
}

}  // namespace norl
