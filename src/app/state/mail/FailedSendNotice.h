#pragma once

// Tells the owner once when a new message (one that starts no conversation) fails to leave: no
// conversation card can ever show its failure, and its sending toast had already said "Sent".

#include <QObject>

#include <set>
#include <string>

namespace norl {

class AppEnvironment;

class FailedSendNotice : public QObject {
 public:
  // Follows the environment's outbox; failures already there are not told again.
  explicit FailedSendNotice(AppEnvironment& env);

  // One notice per environment, made on first use.
  static void attach(AppEnvironment& env);

 private:
  void check();

  AppEnvironment& env_;
  std::set<std::string> told_;
};

}  // namespace norl
