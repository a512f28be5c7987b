/*
 * Checks bank_file_url against host URLs with and without a scheme, path, port, query, user and
 * IPv6 address, then against a file name full of special characters.
 */
#include "cloud/bank_urls.h"

#include <utility>

#include <gtest/gtest.h>

TEST(BankUrlTest, TheBankPathJoinsTheHostsPathAndTheQueryStaysAQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"bank.example", "http://bank.example/qev/preset-bank/My%20Preset.qevspk"},
      {"http://h/", "http://h/qev/preset-bank/My%20Preset.qevspk"},
      {"https://h/base//", "https://h/base/qev/preset-bank/My%20Preset.qevspk"},
      {"http://h:8080/base?token=abc", "http://h:8080/base/qev/preset-bank/My%20Preset.qevspk?token=abc"},
      {"http://h/?token=a%2Fb&x=1", "http://h/qev/preset-bank/My%20Preset.qevspk?token=a%2Fb&x=1"},
      {"http://user:pw@[::1]:81", "http://user:pw@[::1]:81/qev/preset-bank/My%20Preset.qevspk"},
  };
  for (const auto& [host, url] : cases) {
    EXPECT_EQ(bank_file_url(host, "My Preset.qevspk"), url) << host;
  }
  // An unescaped "/", "?" or "#" would split the name into path, query and fragment; "~", "_", "-"
  // and "." need no escaping.
  EXPECT_EQ(bank_file_url("http://h", "a/b~c_d-e.f?#"), "http://h/qev/preset-bank/a%2fb~c_d-e.f%3f%23");
}
