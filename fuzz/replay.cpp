// Runs a fuzz target once on each input named on the command line, or on each file of a directory
// named there, so that the seeds are regression tests in the normal build, without libFuzzer.
// A target that finds a fault aborts; the last line printed names the input that made it.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The inputs a name stands for: the file itself, or the files of a directory in sorted order.
// -1 when the name cannot be read or a directory holds no file, so that a wrong path or an emptied
// corpus fails instead of passing with nothing run.
int inputs_of(const fs::path& name, std::vector<fs::path>& inputs) {
  std::error_code error;
  if (!fs::is_directory(name, error)) {
    if (!fs::is_regular_file(name, error)) {
      std::fprintf(stderr, "replay: %s: not a file or directory\n", name.c_str());
      return -1;
    }
    inputs.push_back(name);
    return 0;
  }
  std::vector<fs::path> files;
  for (fs::directory_iterator it(name, error), end; !error && it != end; it.increment(error)) {
    // Anything but a file (a dangling link, a folder) fails: skipping it would go unnoticed.
    if (!it->is_regular_file(error)) {
      std::fprintf(stderr, "replay: %s: not a file\n", it->path().c_str());
      return -1;
    }
    files.push_back(it->path());
  }
  if (error) {
    std::fprintf(stderr, "replay: %s: %s\n", name.c_str(), error.message().c_str());
    return -1;
  }
  if (files.empty()) {
    std::fprintf(stderr, "replay: %s: no input in it\n", name.c_str());
    return -1;
  }
  std::sort(files.begin(), files.end());
  inputs.insert(inputs.end(), files.begin(), files.end());
  return 0;
}

// Reads the whole file; -1 when it cannot.
int read_input(const fs::path& path, std::vector<std::uint8_t>& data) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return -1;
  data.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return file.bad() ? -1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE_OR_DIRECTORY...\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int k = 1; k < argc; ++k) {
    if (inputs_of(argv[k], inputs) != 0) return 1;
  }
  for (const fs::path& path : inputs) {
    // Flushed before the run, so that the name is out even when the target aborts.
    std::printf("replay: %s\n", path.c_str());
    std::fflush(stdout);
    std::vector<std::uint8_t> data;
    if (read_input(path, data) != 0) {
      std::fprintf(stderr, "replay: %s: cannot read it\n", path.c_str());
      return 1;
    }
    // A block of exactly the input's size, as libFuzzer passes it, so that the sanitizer build
    // catches a read past the end that a vector's spare capacity would hide.
    const auto block = std::make_unique<std::uint8_t[]>(data.size());
    std::copy(data.begin(), data.end(), block.get());
    LLVMFuzzerTestOneInput(block.get(), data.size());
  }
  std::printf("replay: %zu inputs ran\n", inputs.size());
  return 0;
}
