// Prints the command line of every running process with the image name given (rtusim.exe, say),
// one line each in UTF-8, as another process reads it: from the environment block of the process
// (its RTL_USER_PROCESS_PARAMETERS), as Task Manager and Win32_Process do. A process that ends
// while it is read is left out, with a note on stderr. Exits 2 on a usage error.

#include <windows.h>
#include <winternl.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool read_from(HANDLE process, const void* address, void* into, std::size_t size) {
  return ReadProcessMemory(process, address, into, size, nullptr) != 0;
}

bool read_command_line(HANDLE process, std::wstring& text) {
  PROCESS_BASIC_INFORMATION basic{};
  if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) !=
      0) {
    return false;
  }
  PEB block{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (!read_from(process, basic.PebBaseAddress, &block, sizeof block) ||
      !read_from(process, block.ProcessParameters, &parameters, sizeof parameters)) {
    return false;
  }
  text.assign(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
  return read_from(process, parameters.CommandLine.Buffer, text.data(),
                   parameters.CommandLine.Length);
}

std::string utf8(const std::wstring& text) {
  const int size = static_cast<int>(text.size());
  std::string out(static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, text.data(), size,
                                                               nullptr, 0, nullptr, nullptr)),
                  '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), static_cast<int>(out.size()),
                      nullptr, nullptr);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: command_lines_of IMAGE-NAME\n", stderr);
    return 2;
  }
  const HANDLE processes = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(processes, &entry); more;
       more = Process32Next(processes, &entry)) {
    if (_stricmp(entry.szExeFile, argv[1]) != 0) continue;
    const HANDLE process =
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, entry.th32ProcessID);
    std::wstring text;
    if (process != nullptr && read_command_line(process, text)) {
      std::printf("%s\n", utf8(text).c_str());
    } else {
      std::fprintf(stderr, "cannot read the command line of process %lu\n", entry.th32ProcessID);
    }
    if (process != nullptr) CloseHandle(process);
  }
  CloseHandle(processes);
  return 0;
}
