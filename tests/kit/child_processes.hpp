#pragma once
// The child processes of a process by name, and what each was started with, read from /proc.
// Header only, without a test framework, so that benchmarks use it too.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace brenx::test {

// A small file of /proc; a process may end while it is read, and its file then reads as nothing.
inline std::string read_proc_file(const std::filesystem::path& p) {
  std::string text(4096, '\0');
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

// The processes named `name` whose parent is `parent`, by default this process (ffmpeg children
// of the renders).
inline std::vector<int> child_processes(const std::string& name, int parent_pid = -1) {
  std::vector<int> out;
  std::error_code ec;
  const std::string parent = std::to_string(parent_pid < 0 ? ::getpid() : parent_pid);
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc_file(it->path() / "stat");
    // "pid (comm) state ppid ...": the name may hold blanks, so it is read up to the last ")".
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == name)
      out.push_back(std::stoi(pid));
  }
  return out;
}

// The process's arguments (its first 4 KiB), separated by NUL bytes; nothing once it has ended.
inline std::string command_line(int pid) {
  return read_proc_file(std::filesystem::path("/proc") / std::to_string(pid) / "cmdline");
}

}  // namespace brenx::test
