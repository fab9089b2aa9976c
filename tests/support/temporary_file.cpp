/*
 * Makes files and folders under /tmp with names that mkstemp and mkdtemp keep unique, so tests
 * running side by side do not meet. Contents are read and written by path, opened anew each time.
 */
#include "support/temporary_file.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace rtusim::test {

temporary_file::temporary_file() {
  char name[] = "/tmp/rtusim-test-XXXXXX";
  const int fd = mkstemp(name);
  // mkstemp has created the file and put its real name in the array; the open descriptor is not
  // needed after that.
  if (fd >= 0) close(fd);
  path = name;
}

temporary_file::~temporary_file() {
  std::remove(path.c_str());
}

std::string temporary_file::text() const {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

void temporary_file::write(const std::string& text) const {
  std::ofstream(path, std::ios::binary) << text;
}

scratch_folder::scratch_folder() {
  char name[] = "/tmp/rtusim-test-XXXXXX";
  path = mkdtemp(name);
}

scratch_folder::~scratch_folder() {
  std::system(("rm -rf " + path).c_str());
}

std::string scratch_folder::write(const std::string& name, const std::string& text) const {
  const std::string file = path + "/" + name;
  std::ofstream(file, std::ios::binary) << text;
  return file;
}

}  // namespace rtusim::test
