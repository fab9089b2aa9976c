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

// A folder of its own under /tmp, removed with all it holds with the object.
struct scratch_folder {
  scratch_folder();
  ~scratch_folder();
  scratch_folder(const scratch_folder&) = delete;
  scratch_folder& operator=(const scratch_folder&) = delete;

  // Makes the text all that the folder's file of that name holds; returns the file's path.
  std::string write(const std::string& name, const std::string& text) const;

  std::string path;
};

}  // namespace rtusim::test
