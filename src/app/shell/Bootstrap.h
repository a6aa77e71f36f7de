#pragma once

// Start-up of a windowed launch, normal or demo: opens the store (the owner's, or a fresh sample
// store in a private temporary folder for a demo launch, or an empty one in memory when neither
// opens), builds the registry, the application state and its services, starts the agent server
// and the sync loops, and follows the application's activation. Everything it builds lives as
// long as the Bootstrap.

#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/LaunchSwitches.h"
#include "app/shell/Wiring.h"
#include "core/util/Clock.h"

namespace norl {

class AppEnvironment;
class BadgeSink;
class DataFolderLock;
class MainQueue;
class NorlStore;
class ProviderRegistry;
class ServicesChanged;
class ShutdownGate;

class Bootstrap {
 public:
  struct Options {
    LaunchSwitches switches;
    const Clock* clock = &SystemClock::shared();
    BadgeSink* badge = nullptr;
    // Where the store's notifications and the services' announcements run; the Qt event loop
    // when none. Must outlive the Bootstrap.
    MainQueue* mainQueue = nullptr;
    // Tells the owner a sentence before the first window (the in-memory fallback of a normal
    // launch). Nothing is shown when empty.
    std::function<void(const QString& sentence)> notice;
    WiringOptions wiring;
    // Whether start-up may start the agent server (when the settings enable it).
    bool startAgentServer = true;
    // The demo folder's parent; the system's temporary folder when empty.
    std::optional<std::filesystem::path> temporaryRoot;
  };

  explicit Bootstrap(Options options);
  ~Bootstrap();
  Bootstrap(const Bootstrap&) = delete;
  Bootstrap& operator=(const Bootstrap&) = delete;

  [[nodiscard]] AppEnvironment& env() const { return *env_; }
  [[nodiscard]] NorlStore& store() const { return *store_; }
  [[nodiscard]] bool isDemoLaunch() const { return options_.switches.demo; }
  // The sample store's folder of a demo launch that opened it.
  [[nodiscard]] const std::optional<std::filesystem::path>& demoFolder() const {
    return demoFolder_;
  }
  // The log line's sentence when the store fell back to memory.
  [[nodiscard]] const std::optional<std::string>& fallbackReason() const {
    return fallbackReason_;
  }

  // The sentence logged and shown when the store falls back to memory.
  [[nodiscard]] static std::string fallbackSentence(const std::string& error);

 private:
  void openStore();

  Options options_;
  std::unique_ptr<MainQueue> ownQueue_;
  MainQueue* queue_ = nullptr;
  std::unique_ptr<ServicesChanged> services_;
  std::unique_ptr<ProviderRegistry> registry_;
  // Work started on shared thread pools; closed and waited for before anything it uses goes.
  std::shared_ptr<ShutdownGate> work_;
  // The data folder's lock, held for the program's life (taken before the store opens and let go
  // after it closed): one program per data folder.
  std::unique_ptr<DataFolderLock> dataLock_;
  std::unique_ptr<NorlStore> store_;
  std::unique_ptr<AppEnvironment> env_;
  std::optional<std::filesystem::path> demoFolder_;
  std::optional<std::string> sampleInstructions_;
  std::optional<std::string> fallbackReason_;
};

}  // namespace norl
