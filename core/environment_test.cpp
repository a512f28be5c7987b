#include "core/environment.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/test_support.h"

using testing_support::ScopedEnv;

// A variable is read as the UTF-8 text it was set to: on Windows through
// the UTF-16 environment, never the ANSI code page. Windows keeps no
// variable with an empty value (setting one removes it), so only POSIX
// reads an empty text.
TEST(EnvironmentTest, AVariableIsItsUtf8TextOrNoneWhenUnset) {
  const std::optional<std::string> cases[] = {
      std::nullopt,
      std::string("Another Phrase"),
      std::string("\xc5\x81\xc3\xb3"
                  "d\xc5\xba K\xc3\xb6ln \xc3\x98"),  // "Łódź Köln Ø"
#ifndef _WIN32
      std::string(),
#endif
  };
  for (const auto& value : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    ScopedEnv variable("QEV_ENVIRONMENT_TEST", value);
    EXPECT_EQ(get_env("QEV_ENVIRONMENT_TEST"), value);
    EXPECT_EQ(get_env_or_default("QEV_ENVIRONMENT_TEST", "fallback"), value.value_or("fallback"));
  }
}
