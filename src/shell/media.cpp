#include "shell/media.hpp"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "common/files.hpp"
#include "common/threads.hpp"
#include "shell/http_guard.hpp"
#include "shell/assets.hpp"

namespace brenx::shell {

namespace {

bool has_dot_dot(const fs::path& p) {
  for (const auto& part : p)
    if (part == "..") return true;
  return false;
}

// The folder itself with links resolved, so a file's resolved parent can be compared with it.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

bool directly_in(const fs::path& folder, const fs::path& file, std::string_view ext) {
  if (!ext.empty() && file.extension() != ext) return false;
  return file.parent_path() == resolved(folder);
}

// Each range as [first, last] within the file; none when one cannot be satisfied.
bool ranges_acceptable(const httplib::Ranges& ranges, std::int64_t size) {
  if (ranges.size() > kMaxRanges) return false;
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  for (auto [first, last] : ranges) {
    if (first < 0) {
      // A suffix: the last `last` bytes.
      if (last <= 0 || size == 0) return false;
      first = std::max<std::int64_t>(size - last, 0);
      last = size - 1;
    } else {
      if (first >= size || (last >= 0 && last < first)) return false;
      if (last < 0 || last >= size) last = size - 1;
    }
    spans.emplace_back(first, last);
  }
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i)
    if (spans[i].first <= spans[i - 1].second) return false;
  return true;
}

}  // namespace

MediaScope::MediaScope(fs::path data_folder) : root_(std::move(data_folder)) {}

std::optional<fs::path> MediaScope::resolve(const fs::path& requested) const {
  if (!requested.is_absolute() || has_dot_dot(requested)) return std::nullopt;
  // The system reads a path only up to a NUL ("a.mp4%00.txt" would open a.mp4): a name holding
  // one names no file of ours.
  if (requested.native().find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path file = fs::canonical(requested, ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;

  bool ok = is_inside(root_ / "clips", file) ||
            directly_in(root_ / "previews", file, ".mp4") ||
            directly_in(root_ / "studio" / "audio", file, "") ||
            directly_in(root_ / "studio" / "music-cache", file, ".m4a");
  if (!ok) {
    std::lock_guard lock(mutex_);
    for (const auto& tree : trees_)
      if (is_inside(tree, file)) ok = true;
  }
  if (!ok) return std::nullopt;
  return file;
}

void MediaScope::allow_tree(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  trees_.push_back(folder);
}

void serve_file(const fs::path& file, const httplib::Request& req, httplib::Response& res) {
  std::error_code ec;
  auto size = static_cast<std::int64_t>(fs::file_size(file, ec));
  auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
  if (ec || !*stream) {
    res.status = 404;
    return;
  }
  // The library slices the ranges itself; here they are checked against the file first, so
  // that an unsatisfiable one never asks the provider for bytes past the end, and many or
  // overlapping ones never send the same bytes again and again.
  if (!ranges_acceptable(req.ranges, size)) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("Cache-Control", "no-store");
  res.set_content_provider(
      static_cast<std::size_t>(size), mime_type_for(file.string()),
      [stream, size](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (static_cast<std::int64_t>(offset) >= size) return false;
        std::size_t left = std::min<std::size_t>(length, static_cast<std::size_t>(size) - offset);
        std::size_t chunk = std::min<std::size_t>(left, 256 * 1024);
        std::string buf(chunk, '\0');
        stream->clear();
        stream->seekg(static_cast<std::streamoff>(offset));
        stream->read(buf.data(), static_cast<std::streamsize>(chunk));
        auto got = static_cast<std::size_t>(stream->gcount());
        if (got == 0) return false;
        return sink.write(buf.data(), got);
      });
}

MediaServer::MediaServer(std::shared_ptr<MediaScope> scope)
    : scope_(std::move(scope)), server_(std::make_unique<GuardedServer>()),
      secret_(random_hex(24)) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    // "/<secret>/<absolute path>", the path already percent-decoded by the library.
    std::string_view path = req.path;
    if (path.size() < secret_.size() + 2 || path[0] != '/' ||
        !constant_time_equal(path.substr(1, secret_.size()), secret_) ||
        path[secret_.size() + 1] != '/') {
      res.status = 403;
      return;
    }
    auto file = scope_->resolve(fs::path(std::string(path.substr(secret_.size() + 1))));
    if (!file) {
      res.status = 403;
      return;
    }
    serve_file(*file, req, res);
  };
  server_->Get(R"(/.*)", handler);
  port_ = server_->bind_port("127.0.0.1", 0);
  if (port_ <= 0) {
    port_ = 0;
    return;
  }
  // Without a listening thread there is no media server: the pages say a clip cannot play.
  auto listener = make_thread("the media server", [this] { server_->listen_after_bind(); });
  if (!listener) {
    server_->stop();
    port_ = 0;
    return;
  }
  thread_ = std::move(*listener);
}

MediaServer::~MediaServer() {
  // The workers' handlers use the scope and the secret: they are joined before those go.
  server_->shut_down();
  if (thread_.joinable()) thread_.join();
}

std::string MediaServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string MediaServer::base_url() const { return origin() + "/" + secret_; }

std::string MediaServer::url_for(const fs::path& file) const {
  return base_url() + encode_path(file.string());
}

std::string encode_path(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    std::abort();  // no secret is better than a guessable one
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace brenx::shell
