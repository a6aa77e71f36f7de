#pragma once

// What the application benchmarks run in: a store file in a temporary folder, a frozen clock with
// a hand-driven main queue, and the application environment over them, opened once the
// benchmark has filled the store.

#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <memory>

#include "app/state/shared/AppEnvironment.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/Clock.h"
#include "core/util/MainQueue.h"

namespace norl::bench {

struct AppWorld {
  QTemporaryDir dir;
  FixedClock clock{dateFromSeconds(1'780'000'000)};
  ManualMainQueue queue{clock};
  NorlStore store{(dir.path() + QStringLiteral("/bench.sqlite")).toStdString(), queue};
  ProviderRegistry registry;
  std::unique_ptr<AppEnvironment> env;

  void openEnvironment() {
    AppEnvironment::Options options;
    options.clock = &clock;
    options.layout = std::make_shared<QSettings>(dir.path() + QStringLiteral("/layout.ini"),
                                                 QSettings::IniFormat);
    env = std::make_unique<AppEnvironment>(store, registry, options);
  }
};

}  // namespace norl::bench
