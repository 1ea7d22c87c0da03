/*
 * Creates a uniquely named folder under the system temporary folder with mkdtemp and deletes it
 * recursively on destruction; Write and Read move whole files in binary.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace testsupport {

TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path().string() + "/tandemia-test-XXXXXX";
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // Restores the owner bits of the top folder before removal; errors land in ec, so the destructor
  // never throws.
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
  std::filesystem::path p(File(name));
  // Creates any subfolders that a name such as "a/b.txt" needs.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
}

std::string TempDir::Read(const std::string& name) const {
  std::ifstream in(File(name), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testsupport
