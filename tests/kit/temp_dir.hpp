#pragma once
// A fresh folder per test, removed afterwards; DataDir also points BRENX_DATA at it.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brenx::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A folder on another file system than `near` where the machine has one in memory (/dev/shm),
// as a second drive is: a file there cannot be renamed into `near`'s. `apart` tells whether it
// is; otherwise it is a plain temporary folder. Removed with what it holds.
struct OtherDrive {
  std::filesystem::path path;
  bool apart = false;
  explicit OtherDrive(const std::filesystem::path& near);
  ~OtherDrive();
  OtherDrive(const OtherDrive&) = delete;
  OtherDrive& operator=(const OtherDrive&) = delete;
};

// A temp data folder for the program: BRENX_DATA names it while the object lives.
class DataDir : public TempDir {
 public:
  DataDir();
  ~DataDir();

 private:
  std::string old_;
  bool had_old_ = false;
};

// `folder` named the long way round, "{folder}/x/..", with "x" made so that the system can walk
// through it: a BRENX_DATA value that names the same folder through "..".
std::string named_through_dot_dot(const std::filesystem::path& folder);

// Remembers environment variables for the length of a test and puts them back afterwards.
class EnvGuard {
 public:
  explicit EnvGuard(std::initializer_list<const char*> names);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// While it lives, no file of this process can grow (a file-size limit of 0, its signal ignored):
// every write into a file fails with "File too large", also for root, whom folder permissions do
// not stop. Reading is unaffected.
class NoFileGrowth {
 public:
  // `max_bytes` above 0 lets files grow up to that size: a nearly full disk on which small
  // files can still be written but large ones cannot.
  explicit NoFileGrowth(unsigned long long max_bytes = 0);
  ~NoFileGrowth();
  NoFileGrowth(const NoFileGrowth&) = delete;
  NoFileGrowth& operator=(const NoFileGrowth&) = delete;

 private:
  unsigned long long old_soft_ = 0;
  void (*old_handler_)(int) = nullptr;
};

// Writes a whole file (creating its folder); reads one back ("" when missing).
void write_text(const std::filesystem::path& p, const std::string& text);
std::string read_text(const std::filesystem::path& p);

}  // namespace brenx::test
