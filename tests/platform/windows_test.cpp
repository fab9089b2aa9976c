// The hiding of a secret argument on Windows, on this test program's own command line: both copies
// the system keeps of it, the wide one that other processes read and the ANSI one, and the
// argument itself; and a file replaced whole.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace rtusim {
namespace {

// The program's file name without its folder and extension: it is always in its command line.
std::string own_file_name() {
  char path[MAX_PATH];
  const std::string full(path, GetModuleFileNameA(nullptr, path, MAX_PATH));
  const std::string name = full.substr(full.find_last_of("\\/") + 1);
  return name.substr(0, name.rfind('.'));
}

// The text keeps its length; the secret is gone, and each character that changed became an 'x'.
template <typename Char>
void expect_hidden(const std::basic_string<Char>& before, const std::basic_string<Char>& after,
                   const std::basic_string<Char>& secret) {
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.find(secret), after.npos);
  EXPECT_EQ(after.substr(before.find(secret), secret.size()),
            std::basic_string<Char>(secret.size(), Char('x')));
  for (std::size_t k = 0; k < after.size(); ++k) {
    if (after[k] != before[k]) {
      EXPECT_EQ(after[k], Char('x')) << "at " << k;
    }
  }
}

// The command lines are put back afterwards, for any other test that reads them.
class hide_secret_argument_test : public testing::Test {
 protected:
  void TearDown() override {
    std::copy(ansi_before.begin(), ansi_before.end(), GetCommandLineA());
    std::copy(wide_before.begin(), wide_before.end(), GetCommandLineW());
  }
  const std::string ansi_before = GetCommandLineA();
  const std::wstring wide_before = GetCommandLineW();
};

TEST_F(hide_secret_argument_test, overwrites_the_secret_in_both_command_lines_and_the_argument) {
  const std::string secret = own_file_name();
  const std::wstring wide_secret(secret.begin(), secret.end());  // a file name of ASCII letters
  ASSERT_NE(ansi_before.find(secret), std::string::npos) << ansi_before;
  ASSERT_NE(wide_before.find(wide_secret), std::wstring::npos);

  std::string argument = secret;
  platform::hide_secret_argument(argument.data());
  EXPECT_EQ(argument, std::string(secret.size(), 'x'));
  {
    SCOPED_TRACE("ANSI");
    expect_hidden(ansi_before, std::string(GetCommandLineA()), secret);
  }
  {
    SCOPED_TRACE("wide");
    expect_hidden(wide_before, std::wstring(GetCommandLineW()), wide_secret);
  }
}

TEST_F(hide_secret_argument_test, an_empty_secret_changes_nothing) {
  char empty[] = "";
  platform::hide_secret_argument(empty);
  EXPECT_EQ(GetCommandLineA(), ansi_before);
  EXPECT_EQ(GetCommandLineW(), wide_before);
}

TEST(replace_file, replaces_a_file_whole_and_writes_a_device_in_place) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("rtusim-replace-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "summary.json";
  std::ofstream(file, std::ios::binary) << "{\"old\": 1}";

  EXPECT_EQ(platform::replace_file(file.string(), "{\"new\": 2}\n"), 0);
  std::ifstream reading(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reading), {}), "{\"new\": 2}\n");
  reading.close();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"summary.json"}) << "nothing is left beside it";

  EXPECT_EQ(platform::replace_file((folder / "none" / "s.json").string(), "{}"), ENOENT);
  EXPECT_EQ(platform::replace_file("NUL", "{}"), 0) << "a device is written in place";
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace rtusim
