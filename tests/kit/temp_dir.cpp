/*
 * Each guard here changes something outside itself (a folder on disk, environment variables, the
 * file-size limit) in its constructor and undoes it in its destructor, so guards over the same
 * state must end in the reverse order of their making. DataDir's base makes the folder before the
 * variable names it, and the variable is put back before the base removes the folder. A
 * constructor that gets no folder from mkdtemp throws.
 */
#include "kit/temp_dir.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brenx::test {

TempDir::TempDir() {
  // mkdtemp writes the name it picked over the six X's, so it needs a buffer of its own that it
  // may change.
  std::string tmpl = (std::filesystem::temp_directory_path() / "brenx-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code a failed removal is dropped; an exception leaving the destructor would end
  // the test program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

OtherDrive::OtherDrive(const std::filesystem::path& near) {
  struct stat here {}, shm {};
  // Differing device numbers are what make a rename between the two folders fail. If `near` does
  // not exist, stat fails and the plain temporary folder is used.
  apart = ::stat(near.c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
          here.st_dev != shm.st_dev && ::access("/dev/shm", W_OK) == 0;
  std::string tmpl =
      ((apart ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path()) /
       "brenx-drive-XXXXXX")
          .string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

OtherDrive::~OtherDrive() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

DataDir::DataDir() {
  if (const char* v = std::getenv("BRENX_DATA")) {
    old_ = v;
    had_old_ = true;
  }
  ::setenv("BRENX_DATA", path().c_str(), 1);
}

DataDir::~DataDir() {
  if (had_old_)
    ::setenv("BRENX_DATA", old_.c_str(), 1);
  else
    ::unsetenv("BRENX_DATA");
}

std::string named_through_dot_dot(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder / "x");
  return (folder / "x" / "..").string();
}

EnvGuard::EnvGuard(std::initializer_list<const char*> names) {
  for (auto n : names) {
    const char* v = std::getenv(n);
    // A variable set to "" is kept as an empty string and one not set as nullopt, so the
    // destructor knows which to set and which to unset.
    saved_.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
  }
}

EnvGuard::~EnvGuard() {
  for (auto& [n, v] : saved_) v ? ::setenv(n.c_str(), v->c_str(), 1) : ::unsetenv(n.c_str());
}

NoFileGrowth::NoFileGrowth(unsigned long long max_bytes) {
  old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  rlimit r{};
  ::getrlimit(RLIMIT_FSIZE, &r);
  old_soft_ = r.rlim_cur;
  // Only the soft limit goes down: the hard one stays, so the destructor may raise the soft one
  // again without privileges.
  r.rlim_cur = max_bytes;
  ::setrlimit(RLIMIT_FSIZE, &r);
}

NoFileGrowth::~NoFileGrowth() {
  rlimit r{};
  ::getrlimit(RLIMIT_FSIZE, &r);
  // The limit is lifted before the signal's old handler returns; the other way round, a write in
  // between could end the process.
  r.rlim_cur = old_soft_;
  ::setrlimit(RLIMIT_FSIZE, &r);
  std::signal(SIGXFSZ, old_handler_);
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace brenx::test
