#pragma once

namespace norl {

// The process entry of the norl program: the snapshot run, or the windowed application.
class Entry {
 public:
  Entry() = delete;
  static int main(int argc, char** argv);
};

}  // namespace norl
