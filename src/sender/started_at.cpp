/*
 * Splits a UTC time point into calendar day and time of day, then appends the shortest exact
 * fraction and a fixed offset.
 */
#include "sender/started_at.hpp"

#include <fmt/format.h>

namespace pelmor::sender {

std::string format_rfc3339(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ns_since_epoch = time_point_cast<nanoseconds>(when);
  // floor rounds towards the past, so the time of day is not negative even before 1970.
  const auto day = floor<days>(ns_since_epoch);
  const year_month_day date{day};
  const hh_mm_ss time{ns_since_epoch - day};
  const auto fraction = static_cast<long long>(time.subseconds().count());

  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  time.hours().count(), time.minutes().count(), time.seconds().count());
  if (fraction != 0) {
    // 120'500'000 ns becomes .120500; the zero padding matters for 5 ms, which becomes .005.
    if (fraction % 1'000'000 == 0) {
      out += fmt::format(".{:03}", fraction / 1'000'000);
    } else if (fraction % 1'000 == 0) {
      out += fmt::format(".{:06}", fraction / 1'000);
    } else {
      out += fmt::format(".{:09}", fraction);
    }
  }
  out += "+00:00";
  return out;
}

}  // namespace pelmor::sender
