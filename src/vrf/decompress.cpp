#include "vrf/decompress.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "common/config.hpp"
#include "common/files.hpp"
#include "common/media_libs.hpp"

namespace brenx::vrf {

namespace fs = std::filesystem;

namespace {

// The vendor's entry point. Arguments: compressed bytes and size, output and its size, fuzz
// safety, CRC check, verbosity, dictionary base and size, callback and its data, decoder memory
// and its size, thread phase. It answers the bytes written, or 0 on failure.
using OodleDecompressFn = std::intptr_t (*)(const void*, std::intptr_t, void*, std::intptr_t,
                                            int, int, int, void*, std::intptr_t, void*, void*,
                                            void*, std::intptr_t, int);

constexpr int kFuzzSafeYes = 1;
constexpr int kCheckCrcNo = 0;
constexpr int kVerbosityNone = 0;
constexpr int kDecodeUnthreaded = 3;

class OodleLibrary final : public Decompressor {
 public:
  OodleLibrary(void* handle, OodleDecompressFn fn) : handle_(handle), fn_(fn) {}
  ~OodleLibrary() override { ::dlclose(handle_); }
  OodleLibrary(const OodleLibrary&) = delete;
  OodleLibrary& operator=(const OodleLibrary&) = delete;

  Result<std::size_t> decompress(std::span<const std::uint8_t> in,
                                 std::span<std::uint8_t> out) const override {
    // Fuzz-safe decoding checks every read against the input, which a damaged file needs; the
    // decoder finds its own memory and runs on this thread only.
    std::intptr_t n = fn_(in.data(), static_cast<std::intptr_t>(in.size()), out.data(),
                          static_cast<std::intptr_t>(out.size()), kFuzzSafeYes, kCheckCrcNo,
                          kVerbosityNone, nullptr, 0, nullptr, nullptr, nullptr, 0,
                          kDecodeUnthreaded);
    if (n <= 0) return fail("the decompressor refused the data");
    return static_cast<std::size_t>(n);
  }

 private:
  void* handle_;
  OodleDecompressFn fn_;
};

fs::path program_folder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

// The first file or folder from the library up to the root that a user other than its owner can
// change. A folder with the sticky bit (like /tmp) lets others add files but not replace ours.
Result<void> check_not_writable_by_others(const fs::path& library) {
  std::error_code ec;
  fs::path real = fs::canonical(library, ec);
  if (ec)
    return fail(fmt::format("The replay decompressor {} cannot be opened: {}.", library.string(),
                            ec.message()));
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0)
    return fail(fmt::format("The replay decompressor {} cannot be opened: {}.", library.string(),
                            os_error_text(errno)));
  if (!S_ISREG(st.st_mode))
    return fail(fmt::format("The replay decompressor {} is not a file.", library.string()));
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return fail(fmt::format(
        "The replay decompressor {} can be changed by other users, so it was not loaded; make it "
        "writable by its owner only (chmod go-w).",
        real.string()));
  for (fs::path dir = real.parent_path();; dir = dir.parent_path()) {
    if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) &&
        !(st.st_mode & S_ISVTX))
      return fail(fmt::format(
          "The folder {} of the replay decompressor can be changed by other users, so the "
          "library was not loaded; keep it in a folder that only its owner can write to.",
          dir.string()));
    if (dir == dir.root_path() || dir.empty()) break;
  }
  return {};
}

struct Loaded {
  std::mutex lock;
  bool tried = false;
  Result<std::shared_ptr<const Decompressor>> result = fail("not loaded");
};

Loaded& loaded() {
  static Loaded l;
  return l;
}

struct Undecodable {
  std::mutex lock;
  std::map<std::string, int, std::less<>> failures;
};

Undecodable& undecodable() {
  static Undecodable u;
  return u;
}

}  // namespace

fs::path oodle_library_path() {
  if (const char* v = std::getenv(kOodleLibraryVariable); v && *v) return fs::path(v);
  if (!config().oodle_library.empty()) return config().oodle_library;
  return program_folder() / config().oodle_library_name;
}

Result<std::unique_ptr<Decompressor>> load_oodle(const fs::path& path) {
  if (!path.is_absolute())
    return fail(fmt::format(
        "The replay decompressor path {} is not absolute; give the library's full path in {}.",
        path.string(), kOodleLibraryVariable));
  std::error_code ec;
  if (!fs::exists(path, ec))
    return fail(fmt::format(
        "Replays cannot be read without the game engine vendor's decompressor library; none was "
        "found at {}. Put it there or name it in {}.",
        path.string(), kOodleLibraryVariable));
  if (auto safe = check_not_writable_by_others(path); !safe) return fail(std::move(safe.error()));
  // Loaded at the program's own priority: the aim job asks for it from its background thread,
  // and the dynamic loader's lock that the load holds meanwhile holds every thread start.
  void* handle = nullptr;
  std::string why = "unknown reason";
  at_program_priority([&] {
    ::dlerror();
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (const char* e = handle ? nullptr : ::dlerror()) why = e;
  });
  if (!handle)
    return fail(fmt::format("The replay decompressor {} could not be loaded: {}.", path.string(), why));
  auto fn = reinterpret_cast<OodleDecompressFn>(::dlsym(handle, "OodleLZ_Decompress"));
  if (!fn) {
    ::dlclose(handle);
    return fail(fmt::format(
        "The library {} has no OodleLZ_Decompress, so it is not the replay decompressor.",
        path.string()));
  }
  return std::make_unique<OodleLibrary>(handle, fn);
}

Result<std::shared_ptr<const Decompressor>> replay_decompressor() {
  Loaded& l = loaded();
  std::lock_guard guard(l.lock);
  if (!l.tried) {
    l.tried = true;
    auto lib = load_oodle(oodle_library_path());
    if (lib)
      l.result = std::shared_ptr<const Decompressor>(std::move(*lib));
    else
      l.result = fail(std::move(lib.error()));
  }
  return l.result;
}

Result<void> replay_reading_available() {
  auto d = replay_decompressor();
  if (!d) return fail(d.error());
  return {};
}

void reset_replay_decompressor() {
  Loaded& l = loaded();
  std::lock_guard guard(l.lock);
  l.tried = false;
  l.result = fail("not loaded");
}

bool retry_undecodable_replay(std::string_view match_id) {
  Undecodable& u = undecodable();
  std::lock_guard guard(u.lock);
  auto it = u.failures.find(match_id);
  if (it == u.failures.end()) it = u.failures.emplace(std::string(match_id), 0).first;
  return ++it->second < kUndecodableTriesPerRun;
}

bool undecodable_replay_set_aside(std::string_view match_id) {
  Undecodable& u = undecodable();
  std::lock_guard guard(u.lock);
  auto it = u.failures.find(match_id);
  return it != u.failures.end() && it->second >= kUndecodableTriesPerRun;
}

void reset_undecodable_replays() {
  Undecodable& u = undecodable();
  std::lock_guard guard(u.lock);
  u.failures.clear();
}

}  // namespace brenx::vrf
