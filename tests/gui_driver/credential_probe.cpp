// Tells whether the Windows Credential Manager entry that holds the API keys
// (the one the window and varnel-cli.exe share) has a given key as one of its
// lines. Prints only "found", "absent" or "no entry", never a key, so a test
// log does not show what is stored.
//
//   varnel-credential-probe KEY      exit 0: found, 1: absent or no entry, 2: error
#include <cstdio>
#include <exception>
#include <sstream>
#include <string>

#include "utils/windows_credential_store.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: varnel-credential-probe KEY\n", stderr);
    return 2;
  }
  const std::string wanted = argv[1];
  try {
    varnel::WindowsCredentialStore store;
    const std::optional<std::string> text = store.read();
    if (!text) {
      std::puts("no entry");
      return 1;
    }
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == wanted) {
        std::puts("found");
        return 0;
      }
    }
    std::puts("absent");
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "varnel-credential-probe: %s\n", e.what());
    return 2;
  }
}
