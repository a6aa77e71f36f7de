#pragma once

#include <cstddef>

namespace norl::localcal::vdir {

// The work one file may cost in one listing: each instance a rule produces, each exception, each
// changed occurrence and each occurrence listed is a step.
class Budget {
 public:
  explicit Budget(size_t steps) : left_(steps) {}
  bool take(size_t steps = 1) {
    if (steps > left_) {
      left_ = 0;
      return false;
    }
    left_ -= steps;
    return true;
  }

 private:
  size_t left_;
};

}  // namespace norl::localcal::vdir
