// A validation rule checked against a table of cases: each input either
// gives its normalised value or fails with E_INVALID and exactly the message.
#pragma once

#include <gtest/gtest.h>

#include <vector>

namespace tarv::testsupport {

// Case has the members in, out and error ("" for an accepted input);
// validate(in) gives a std::expected<decltype(out), pluginapi::Error>.
template <class Case, class Validate>
void expectRuleTable(const std::vector<Case>& cases, const Validate& validate) {
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    auto r = validate(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, "E_INVALID");
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

}  // namespace tarv::testsupport
