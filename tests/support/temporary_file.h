#pragma once

#include <string>

namespace rtusim::test {

// An empty file of its own under /tmp, removed with the object.
struct temporary_file {
  temporary_file();
  ~temporary_file();
  temporary_file(const temporary_file&) = delete;
  temporary_file& operator=(const temporary_file&) = delete;

  // What the file holds now, byte for byte.
  std::string text() const;
  // Makes the text all the file holds.
  void write(const std::string& text) const;

  std::string path;
};

}  // namespace rtusim::test
