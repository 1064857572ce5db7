#pragma once

#include <ostream>
#include <regex>
#include <string>

#include <gmock/gmock.h>

namespace raziviz::testing {

// ContainsStdRegex matches a text in which the ECMAScript regular expression
// pattern is found (std::regex_search: "^" and "$" are the text's ends).
// GoogleTest's own ContainsRegex and death-test patterns use the system's
// regular expressions on Linux but a small subset on Windows (no brackets,
// no braces), so tests that need more use this, on both systems alike.
inline ::testing::Matcher<const std::string&> ContainsStdRegex(const std::string& pattern) {
  class Impl final : public ::testing::MatcherInterface<const std::string&> {
   public:
    explicit Impl(std::string pattern) : pattern_(std::move(pattern)), regex_(pattern_) {}
    bool MatchAndExplain(const std::string& text, ::testing::MatchResultListener*) const override {
      return std::regex_search(text, regex_);
    }
    void DescribeTo(std::ostream* os) const override { *os << "contains regular expression " << pattern_; }
    void DescribeNegationTo(std::ostream* os) const override {
      *os << "does not contain regular expression " << pattern_;
    }

   private:
    const std::string pattern_;
    const std::regex regex_;
  };
  return ::testing::MakeMatcher(new Impl(pattern));
}

}  // namespace raziviz::testing
