/*
 * Builds argument vectors that live until the program ends. Each call adds a storage to one static
 * deque, whose growth at the end leaves earlier storages, and so the pointers handed out, in
 * place.
 */
#include "support/argv.h"

#include <deque>

namespace rtusim::test {

namespace {

struct argument_storage {
  std::vector<std::string> texts;
  std::vector<char*> pointers;
};

std::deque<argument_storage>& all_vectors() {
  static std::deque<argument_storage> vectors;
  return vectors;
}

}  // namespace

char** make_argv(const std::vector<std::string>& args) {
  argument_storage& storage = all_vectors().emplace_back();
  storage.texts = args;
  // Pointers are taken only once all texts are stored: a growing vector would move short strings
  // and their characters.
  for (std::string& text : storage.texts) storage.pointers.push_back(text.data());
  storage.pointers.push_back(nullptr);
  return storage.pointers.data();
}

std::vector<std::string> argv_elements(char** argv, int argc) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace rtusim::test
