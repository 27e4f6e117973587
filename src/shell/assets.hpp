#pragma once
// The web UI carried inside the program: every file of ui/ as one brotli stream in a read-only
// table made at build time, keyed by its path with a leading "/". Pages are served from here with
// the content security policy; nothing is unpacked until a page asks for a file.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenx::shell {

// One file of a generated table. Tables are sorted by key, byte for byte.
struct AssetEntry {
  const char* key;
  const unsigned char* data;  // one complete brotli stream
  std::size_t size;
  std::size_t plain_size;
  const char* const* script_hashes;  // the page's inline scripts, as 'sha256-...'
  std::size_t script_hash_count;
};

// One or more generated tables; a lookup takes the first layer that has the key, so a test
// program can lay its own pages over the program's.
class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::span<const AssetEntry> layer) { layers_.push_back(layer); }
  void add_layer(std::span<const AssetEntry> layer) { layers_.insert(layers_.begin(), layer); }

  const AssetEntry* find(std::string_view key) const;
  // The decompressed bytes, or none when the key is not stored (exact, case-sensitive).
  std::optional<std::string> get(std::string_view key) const;
  // The page's inline-script hashes in the policy's form; empty for other files.
  std::vector<std::string> page_hashes(std::string_view key) const;
  std::vector<std::string> keys() const;

 private:
  std::vector<std::span<const AssetEntry>> layers_;
};

// The table made from ui/.
std::span<const AssetEntry> embedded_ui();

// The MIME type sent for a key, by its extension.
std::string mime_type_for(std::string_view key);

// The placeholder that a page's inline style block carries as its nonce; replaced by a fresh
// nonce each time the page is served.
inline constexpr std::string_view kStyleNoncePlaceholder = "BRENX_STYLE_NONCE";

// What a scheme handler or the loopback bridge sends for one request.
struct ServedAsset {
  std::string body;
  std::string mime;
  std::string csp;  // set for pages (HTML), empty otherwise
};

// Serves `path` (a key) from the table; pages get a fresh style nonce and the policy built with
// `media_origin` (the origin media are served from, or empty when that is the page's own).
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path,
                                       std::string_view media_origin);

// Brotli decompression of one complete stream with a known size.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> data,
                                             std::size_t plain_size);

}  // namespace brenx::shell
