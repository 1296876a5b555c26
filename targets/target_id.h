// Target IDs: the processor part of a target string with its features, such as
// gfx90a:sramecc+:xnack-.
//
// A feature is a mode of the processor that code is built for: "xnack+" is code that needs
// the mode on, "xnack-" code that needs it off, and a code object that leaves a feature out
// runs with it on or off. Features follow the processor name, each after a ":", as a name
// and a "+" or "-". A well-formed bundle lists them in alphabetical order. A TargetId views
// the text it was made from, which the caller keeps alive.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// One feature as written: the name and its "+" or "-". A piece without a sign, or one that
// is only a sign, has `sign` 0 and is malformed.
struct Feature {
  std::string_view name;
  char sign = 0;

  bool wellFormed() const { return !name.empty() && sign != 0; }
};

// The features of a processor text, in written order, read one ":"-separated piece at a
// time without copying.
class FeatureList {
public:
  class Iterator {
  public:
    Feature operator*() const;
    Iterator& operator++();
    bool operator==(const Iterator& other) const {
      return atEnd_ == other.atEnd_ && (atEnd_ || remaining_.data() == other.remaining_.data());
    }

  private:
    friend class FeatureList;

    std::string_view remaining_; // from the current piece to the end of the features
    bool atEnd_ = true;
  };

  // `text` is what follows the processor name's ":", or empty when there is none; `present`
  // tells "gfx906:" (one empty, malformed feature) from "gfx906" (no features).
  FeatureList(std::string_view text, bool present) : text_(text), present_(present) {}

  Iterator begin() const;
  Iterator end() const { return Iterator(); }
  bool empty() const { return !present_; }
  std::size_t size() const;

private:
  std::string_view text_;
  bool present_;
};

class TargetId {
public:
  // `processor` is the processor of a parsed target string (TargetSpec::processor): a name,
  // then optionally ":" and the features. Empty for targets without a processor.
  explicit TargetId(std::string_view processor);

  std::string_view name() const { return name_; }
  const FeatureList& features() const { return features_; }
  // The sign the features give `feature`, or nothing when they leave it out (the first
  // mention counts; a well-formed ID has at most one).
  std::optional<char> sign(std::string_view feature) const;
  // Every feature has a name and a sign, and no name comes twice. Order is not judged here.
  bool wellFormed() const;

private:
  std::string_view name_;
  FeatureList features_;
};
