#pragma once
// Local media for the pages (clips, previews, imported audio, the music cache). The web view's
// media player does not play from a custom URI scheme, so files are served over HTTP from a small
// server on 127.0.0.1 with a fresh secret in every URL, only from the folders of the scope, and
// with Range support so that video can seek.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace brenx::shell {

class GuardedServer;

namespace fs = std::filesystem;

// Which local files the pages may load: under the data folder, `clips` at any depth,
// MP4 files directly in `previews`, any file directly in `studio/audio`, M4A files directly in
// `studio/music-cache`, and folders allowed at run time with everything below them.
class MediaScope {
 public:
  // `data_folder` is the data folder the commands use (data_dir, BRENX_DATA included): a clip
  // that the library lists is one the pages can play.
  explicit MediaScope(fs::path data_folder);

  // The file to serve for a requested absolute path: the path with links resolved, when it is an
  // existing regular file inside the scope; none otherwise. Paths with ".." are refused outright.
  std::optional<fs::path> resolve(const fs::path& requested) const;

  // Admits a folder with everything below it (Film adds its folder when its thread starts).
  void allow_tree(const fs::path& folder);

 private:
  fs::path root_;
  mutable std::mutex mutex_;
  std::vector<fs::path> trees_;
};

// Answers one GET or HEAD of a local file with Range support: 206 for one satisfiable range or
// for a few (at most kMaxRanges) that do not overlap, 416 for anything else, so a request can
// never make the server send more than the file once. The file must already have passed the
// scope.
inline constexpr std::size_t kMaxRanges = 4;
void serve_file(const fs::path& file, const httplib::Request& req, httplib::Response& res);

// The media server: listens on 127.0.0.1 at a free port; URLs are
// "http://127.0.0.1:<port>/<secret>/<absolute path, each segment percent-encoded>".
class MediaServer {
 public:
  explicit MediaServer(std::shared_ptr<MediaScope> scope);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>", the origin that the pages' policy admits for media.
  std::string origin() const;
  // The origin with the secret: the prefix of every media URL.
  std::string base_url() const;
  std::string url_for(const fs::path& file) const;

 private:
  std::shared_ptr<MediaScope> scope_;
  std::unique_ptr<GuardedServer> server_;
  std::string secret_;
  int port_ = 0;
  std::thread thread_;
};

// Percent-encodes each segment of an absolute path, keeping the slashes.
std::string encode_path(std::string_view path);

// A random hex secret of `bytes` bytes from the system's generator.
std::string random_hex(std::size_t bytes);

// Compares two secrets in time that does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace brenx::shell
