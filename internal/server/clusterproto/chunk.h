// Cuts a list of records into pieces whose JSON array stays within a byte
// budget, so long lists travel as several frames.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "internal/platform/json/json.h"

namespace qv::clusterproto {

// Pieces in input order; every record once. A piece's array is at most
// `budget` bytes (the larger of it and 2), except a piece of one record that
// is larger by itself or cannot be written, which travels alone. An empty
// list gives no pieces.
template <class T>
std::vector<std::vector<T>> Chunk(const std::vector<T>& items, size_t budget) {
  std::vector<std::vector<T>> out;
  const size_t b = std::max<size_t>(budget, 2);
  size_t start = 0;
  size_t size = 2;
  std::string scratch;
  auto close = [&](size_t end) {
    if (end > start) out.emplace_back(items.begin() + start, items.begin() + end);
    start = end;
    size = 2;
  };
  for (size_t i = 0; i < items.size(); ++i) {
    scratch.clear();
    size_t n = json::MarshalAppend(scratch, items[i]) ? b + 1 : scratch.size();
    size_t cost = n + (i > start ? 1 : 0);
    if (i > start && size + cost > b) {
      close(i);
      cost = n;
    }
    size += cost;
    if (i == start && size > b) close(i + 1);
  }
  close(items.size());
  return out;
}

}  // namespace qv::clusterproto
