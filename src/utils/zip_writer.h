// Writing a ZIP archive in memory: the resource pack as the one file the game
// loads from resourcepacks/.
//
// Entries are written in the order given, each deflated (or stored when
// deflating would not make it smaller), with CRC-32 and sizes in the local
// header (no data descriptors), names in UTF-8 (flag bit 11 when a name holds
// a non-ASCII byte), no folder entries and no extra fields. Every entry is
// dated 1980-01-01 00:00, the first date a ZIP file can hold, so the same
// files always give the same bytes: a run that changes nothing leaves the
// installed zip as it was. The caller writes the bytes crash-safely
// (write_file_atomically: a temporary beside the target, then a rename).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace varnel {

struct ZipFile {
  std::string name;  // "/" between folders, no leading "/"
  std::string bytes;
};

// The archive would need ZIP64 (65,535 entries or more, 4 GiB or more), or a
// name is empty or too long; what() is the log text.
class ZipWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string zip_archive(const std::vector<ZipFile>& files);

}  // namespace varnel
