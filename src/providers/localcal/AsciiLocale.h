#pragma once

#include <locale.h>

namespace norl::localcal {

// libical and the C library compare names by the locale's case rules, and under a Turkish locale
// the capital of "i" is not "I" ("begin:vcalendar" would read as nothing). Calendar text is read
// and written under the C locale on the thread that does it, whatever the window's locale; the
// thread's own locale comes back when the scope ends.
class AsciiLocale {
 public:
  AsciiLocale() : previous_(uselocale(plain())) {}
  ~AsciiLocale() { uselocale(previous_); }
  AsciiLocale(const AsciiLocale&) = delete;
  AsciiLocale& operator=(const AsciiLocale&) = delete;

 private:
  static locale_t plain() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
  }
  locale_t previous_;
};

}  // namespace norl::localcal
