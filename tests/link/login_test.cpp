/*
 * Checks the login text a device opens its link with: building it, reading it back from the start
 * of a stream, showing it without its code, and comparing codes. The reading cases separate a
 * login that may still be completed from one that is malformed or too long.
 */
#include "link/login.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtusim::link {
namespace {

// A case that is not complete gives only its status; the length and the fields keep their defaults
// and are not compared.
struct login_case {
  const char* name;
  std::string stream;
  login_status status;
  std::size_t length = 0;
  std::string product = {}, code = {}, parser = {};
};

TEST(build_login_text, is_read_back_by_the_server_and_shown_without_the_code) {
  const std::string text = build_login_text("dev1", "s3cret", "parser");
  EXPECT_EQ(text, "*dev1#s3cret#parser*");
  const device_login login = read_login(text);
  EXPECT_EQ(login.status, login_status::complete);
  EXPECT_EQ(login.length, text.size());
  EXPECT_EQ(login.code, "s3cret");
  EXPECT_EQ(redacted_login_text("dev1", "s3cret", "parser"), "*dev1#<redacted>#parser*");
  EXPECT_EQ(redacted_login_text("", "", "p"), "*##p*") << "an empty code stays empty";
}

TEST(read_login, splits_the_fields_and_refuses_what_is_not_a_login) {
  // The length counts both outer asterisks: "*d#c#p*" is 7, and the "*##*" behind it is left
  // alone. At the bound, 5 bytes of "*a#b#", max_login_length - 6 of parser and the closing
  // asterisk make exactly max_login_length.
  const std::vector<login_case> cases = {
      {"whole", "*dev1#secret#parser*", login_status::complete, 20, "dev1", "secret", "parser"},
      {"bytes after it stay in the stream", "*d#c#p**##*", login_status::complete, 7, "d", "c",
       "p"},
      {"empty fields", "*##*", login_status::complete, 4, "", "", ""},
      {"not yet closed", "*dev1#sec", login_status::incomplete},
      {"nothing yet", "", login_status::incomplete},
      {"no leading asterisk", "dev1#c#p*", login_status::malformed},
      {"one field separator", "*dev1#c*", login_status::malformed},
      {"three field separators", "*a#b#c#d*", login_status::malformed},
      {"no close within the bound", "*" + std::string(max_login_length, 'x'),
       login_status::too_long},
      {"closed past the bound", "*a#b#" + std::string(max_login_length, 'x') + "*",
       login_status::too_long},
      {"at the bound", "*a#b#" + std::string(max_login_length - 6, 'x') + "*",
       login_status::complete, max_login_length, "a", "b", std::string(max_login_length - 6, 'x')},
  };
  for (const login_case& c : cases) {
    SCOPED_TRACE(c.name);
    const device_login login = read_login(c.stream);
    EXPECT_EQ(login.status, c.status);
    if (c.status != login_status::complete) continue;
    EXPECT_EQ(login.length, c.length);
    EXPECT_EQ(login.product, c.product);
    EXPECT_EQ(login.code, c.code);
    EXPECT_EQ(login.parser, c.parser);
  }
}

TEST(codes_match, only_the_same_code_matches) {
  EXPECT_TRUE(codes_match("s3cret", "s3cret"));
  EXPECT_TRUE(codes_match("", ""));
  EXPECT_FALSE(codes_match("s3cret", "s3creT"));
  EXPECT_FALSE(codes_match("s3cre", "s3cret"));
  // The explicit 7 keeps the zero byte in the string; a comparison that stopped at a zero byte
  // would find the two codes equal.
  EXPECT_FALSE(codes_match(std::string("s3cret\0", 7), "s3cret"));
  EXPECT_FALSE(codes_match("", "x"));
}

}  // namespace
}  // namespace rtusim::link
