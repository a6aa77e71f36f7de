#pragma once

// How a list of rows known by their ids becomes another with the least disturbance: the rows
// that keep their order stay, the others are removed and inserted. A list view told of these
// steps keeps the rows it made, its place and whatever a screen reader is reading, where a reset
// would make every row anew at the top of the list.

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norl {

struct RowChanges {
  // Rows first to last, both included.
  struct Run {
    int first = 0;
    int last = 0;
  };
  // In the old list, back to front: removing them in this order keeps the next run's rows where
  // they are.
  std::vector<Run> removed;
  // In the new list, front to back: inserted in this order, each lands on its new place.
  std::vector<Run> inserted;

  // The steps from `before` to `after`; none (reset the list instead) when no row is kept or
  // more than `maxRuns` runs would be needed, as when another filter shows another list.
  static std::optional<RowChanges> between(const std::vector<std::string_view>& before,
                                           const std::vector<std::string_view>& after,
                                           size_t maxRuns) {
    std::unordered_map<std::string_view, int> oldPlace;
    oldPlace.reserve(before.size());
    for (size_t i = 0; i < before.size(); ++i) oldPlace.emplace(before[i], static_cast<int>(i));
    // The kept rows are the longest run of new rows whose old places rise (patience sorting).
    std::vector<int> place(after.size(), -1);
    for (size_t j = 0; j < after.size(); ++j)
      if (const auto found = oldPlace.find(after[j]); found != oldPlace.end())
        place[j] = found->second;
    std::vector<int> tails;  // index into after of the smallest tail of each length
    std::vector<int> previous(after.size(), -1);
    for (int j = 0; j < static_cast<int>(after.size()); ++j) {
      if (place[j] < 0) continue;
      const auto at = std::lower_bound(tails.begin(), tails.end(), place[j],
                                       [&](int t, int p) { return place[t] < p; });
      if (at != tails.begin()) previous[j] = *(at - 1);
      if (at == tails.end())
        tails.push_back(j);
      else
        *at = j;
    }
    if (tails.empty()) return std::nullopt;
    std::vector<bool> keptOld(before.size(), false);
    std::vector<bool> keptNew(after.size(), false);
    for (int j = tails.back(); j >= 0; j = previous[j]) {
      keptNew[j] = true;
      keptOld[place[j]] = true;
    }
    RowChanges changes;
    for (int i = static_cast<int>(before.size()) - 1; i >= 0; --i) {
      if (keptOld[i]) continue;
      if (!changes.removed.empty() && changes.removed.back().first == i + 1)
        changes.removed.back().first = i;
      else
        changes.removed.push_back({i, i});
    }
    for (int j = 0; j < static_cast<int>(after.size()); ++j) {
      if (keptNew[j]) continue;
      if (!changes.inserted.empty() && changes.inserted.back().last == j - 1)
        changes.inserted.back().last = j;
      else
        changes.inserted.push_back({j, j});
    }
    if (changes.removed.size() + changes.inserted.size() > maxRuns) return std::nullopt;
    return changes;
  }
};

}  // namespace norl
