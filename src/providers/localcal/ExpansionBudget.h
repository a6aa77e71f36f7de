#pragma once

#include <cstddef>

namespace norl::localcal::vdir {

// The work one file may cost in one listing, counted where the file's own size does not bound it:
// each instance a rule produces, each RDATE and EXDATE and each occurrence listed from a rule is a
// step. An event without a rule and a changed occurrence are read once each and cost none.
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
