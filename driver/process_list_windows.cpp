#include <windows.h>

#include <algorithm>
#include <string>

#include "driver/process_list.h"

namespace rtusim {

namespace {

template <typename Char>
void overwrite_each(Char* text, std::basic_string_view<Char> secret) {
  if (text == nullptr || secret.empty()) return;
  const std::basic_string_view<Char> whole(text);
  for (auto at = whole.find(secret); at != whole.npos;
       at = whole.find(secret, at + secret.size())) {
    std::fill_n(text + at, secret.size(), Char('x'));
  }
}

// The C library took the argument vector from the ANSI command line, so the secret is in the
// ANSI code page; the wide command line holds the same characters in UTF-16.
std::wstring widened(std::string_view secret) {
  const int size = static_cast<int>(secret.size());
  std::wstring wide(
      static_cast<std::size_t>(MultiByteToWideChar(CP_ACP, 0, secret.data(), size, nullptr, 0)),
      L'\0');
  MultiByteToWideChar(CP_ACP, 0, secret.data(), size, wide.data(), static_cast<int>(wide.size()));
  return wide;
}

}  // namespace

// Other processes (Task Manager, wmic, Win32_Process) read the command line in the process's
// environment block, the buffer GetCommandLineW() returns; kernel32 keeps an ANSI copy of it,
// the one GetCommandLineA() returns. The process may write both; their lengths stay as they were.
// Finding the secret by its characters spares re-parsing Windows' quoting rules.
void hide_from_process_list(std::string_view secret) {
  overwrite_each(GetCommandLineA(), secret);
  overwrite_each(GetCommandLineW(), std::wstring_view(widened(secret)));
}

}  // namespace rtusim
