/*
 * Runs read_input_file over a table of paths and limits and compares both the text and the exact
 * error message. The table covers files within, at and past their limit, and paths that are
 * missing or not regular files.
 */
#include "tools/common/input_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temporary_file.h"

namespace rtusim::tools {
namespace {

// A file of size bytes that takes no room on the disk.
std::string sparse_file(const test::scratch_folder& folder, const std::string& name,
                        std::size_t size) {
  // Writing the empty text creates the file, which truncate needs; it then sets the length without
  // storing any data.
  const std::string path = folder.write(name, "");
  EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
  return path;
}

struct read_case {
  const char* name;
  std::string path;
  // The limit itself is allowed: with 10, a file of 10 bytes is read and one of 11 is refused.
  std::size_t limit;
  std::string text;
  // Empty when the read must succeed. When it is not, text must stay empty, so no part of a
  // refused file is handed out.
  std::string error;
};

TEST(read_input_file, reads_a_regular_file_within_its_limit_and_refuses_all_else) {
  const test::scratch_folder folder;
  const std::vector<read_case> cases = {
      {"a file", folder.write("a", "abc\r\ndef"), 10, "abc\r\ndef", ""},
      {"an empty file", folder.write("empty", ""), 10, "", ""},
      {"a file at its limit", folder.write("ten", "0123456789"), 10, "0123456789", ""},
      {"a byte past the limit", folder.write("eleven", "0123456789A"), 10, "",
       "larger than 10 bytes, the most it may hold"},
      {"a limit in KiB", sparse_file(folder, "four", 4 * kib + 1), 4 * kib, "",
       "larger than 4 KiB, the most it may hold"},
      {"a limit in MiB", sparse_file(folder, "sixty-four", 64 * mib + 1), 64 * mib, "",
       "larger than 64 MiB, the most it may hold"},
      {"no such file", folder.path + "/none", 10, "", "cannot open: No such file or directory"},
      {"a directory", folder.path, 10, "", "not a regular file but a directory"},
      {"a device without end", "/dev/zero", 10, "", "not a regular file but a character device"},
  };
  for (const read_case& c : cases) {
    SCOPED_TRACE(c.name);
    const input_text read = read_input_file(c.path, c.limit);
    EXPECT_EQ(read.error, c.error);
    EXPECT_EQ(read.text, c.text);
  }
}

}  // namespace
}  // namespace rtusim::tools
