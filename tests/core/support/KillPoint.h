#pragma once

// Stands in for a process killed in the middle of an operation: the store's database file
// refuses every write of a document or key-value entry from the nth on, while the writes before
// it stay. Reviving lifts the refusal, as a restart would.

#include <filesystem>

namespace norl::testing {

class KillPoint {
 public:
  // n = 1 refuses the very next write.
  KillPoint(std::filesystem::path database, int n);
  ~KillPoint();
  KillPoint(const KillPoint&) = delete;
  KillPoint& operator=(const KillPoint&) = delete;

  // Writes go through again.
  void revive();

 private:
  std::filesystem::path database_;
  bool armed_ = false;
};

}  // namespace norl::testing
