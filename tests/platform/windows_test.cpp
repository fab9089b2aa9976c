// The hiding of a secret argument on Windows, on this test program's own command line: both copies
// the system keeps of it, the wide one that other processes read and the ANSI one, and the
// argument itself; a file replaced whole; and the reading of an input file, which Windows opens
// its own way.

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

struct read_case {
  const char* name;
  std::string path;
  std::size_t limit;
  platform::file_result result;
  std::string text;
};

TEST(read_regular_file, reads_a_regular_file_within_its_limit_and_refuses_all_else) {
  char folder[MAX_PATH];
  const std::string temporary(folder, GetTempPathA(MAX_PATH, folder));
  const std::string file = temporary + "rtusim-read-test-" + std::to_string(GetCurrentProcessId());
  std::ofstream(file, std::ios::binary) << "abc\r\ndef";
  // A named pipe with an instance waiting: the open takes it at once, and the read must not.
  const std::string pipe_name =
      "\\\\.\\pipe\\rtusim-read-test-" + std::to_string(GetCurrentProcessId());
  const HANDLE pipe = CreateNamedPipeA(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1,
                                       0, 0, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  using platform::file_status;
  using platform::file_type;
  const std::vector<read_case> cases = {
      {"a file", file, 8, {file_status::done, file_type::regular, 0}, "abc\r\ndef"},
      {"a byte past the limit", file, 7, {file_status::too_large, file_type::regular, 0}, ""},
      {"no such file", file + "-none", 8, {file_status::not_opened, file_type::other, ENOENT}, ""},
      {"a directory", temporary, 8, {file_status::not_regular, file_type::directory, 0}, ""},
      {"a device", "NUL", 8, {file_status::not_regular, file_type::character_device, 0}, ""},
      {"a named pipe", pipe_name, 8, {file_status::not_regular, file_type::fifo, 0}, ""},
  };
  for (const read_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    const platform::file_result result = platform::read_regular_file(c.path.c_str(), c.limit, text);
    EXPECT_EQ(result.status, c.result.status);
    EXPECT_EQ(result.type, c.result.type);
    EXPECT_EQ(result.error, c.result.error);
    if (result.status == file_status::done) {
      EXPECT_EQ(text, c.text);
    }
  }
  CloseHandle(pipe);
  DeleteFileA(file.c_str());
}

}  // namespace
}  // namespace rtusim
