// Reading the features of a target ID. Nothing here fails: a piece that is not a name and a
// sign shows as a malformed feature, which matching and the bundle checks judge.
#include "targets/target_id.h"

#include <algorithm>
#include <vector>

Feature FeatureList::Iterator::operator*() const {
  const std::string_view piece = remaining_.substr(0, remaining_.find(':'));
  if (piece.size() < 2 || (piece.back() != '+' && piece.back() != '-'))
    return {piece, 0};
  return {piece.substr(0, piece.size() - 1), piece.back()};
}

FeatureList::Iterator& FeatureList::Iterator::operator++() {
  const std::size_t colon = remaining_.find(':');
  if (colon == std::string_view::npos)
    atEnd_ = true;
  else
    remaining_.remove_prefix(colon + 1);
  return *this;
}

FeatureList::Iterator FeatureList::begin() const {
  Iterator first;
  first.remaining_ = text_;
  first.atEnd_ = !present_;
  return first;
}

std::size_t FeatureList::size() const {
  std::size_t count = 0;
  for (Iterator it = begin(); it != end(); ++it)
    ++count;
  return count;
}

TargetId::TargetId(std::string_view processor) : features_(std::string_view(), false) {
  const std::size_t colon = processor.find(':');
  name_ = processor.substr(0, colon);
  if (colon != std::string_view::npos)
    features_ = FeatureList(processor.substr(colon + 1), true);
}

std::optional<char> TargetId::sign(std::string_view feature) const {
  for (const Feature f : features_)
    if (f.wellFormed() && f.name == feature)
      return f.sign;
  return std::nullopt;
}

bool TargetId::wellFormed() const {
  std::vector<std::string_view> names;
  for (const Feature f : features_) {
    if (!f.wellFormed())
      return false;
    names.push_back(f.name);
  }
  // Sorted rather than compared pairwise, so that a damaged ID with a long list of features
  // costs no quadratic time.
  std::ranges::sort(names);
  return std::ranges::adjacent_find(names) == names.end();
}
