/*
 * Finds, unpacks and prepares the embedded UI files for serving. serve_asset() runs the whole
 * path: AssetTable::get() looks the key up and decompresses the entry, the extension gives the
 * MIME type, and an HTML page also gets a nonce and a policy that names it. The table holds views
 * of the generated data, so nothing is copied until a body is unpacked.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "shell/app_config.hpp"

// Defined by the source that the build generates from ui/.
std::span<const brenx::shell::AssetEntry> brenx_ui_assets();

namespace brenx::shell {

namespace {

std::string fresh_nonce() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) std::memset(raw, 0, sizeof raw);
  unsigned char b64[32];
  // 16 bytes encode to 24 characters plus a closing NUL, which fits the 32-byte buffer; the
  // returned count leaves the NUL out.
  int n = EVP_EncodeBlock(b64, raw, sizeof raw);
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

}  // namespace

std::span<const AssetEntry> embedded_ui() { return brenx_ui_assets(); }

const AssetEntry* AssetTable::find(std::string_view key) const {
  for (const auto& layer : layers_) {
    // The binary search relies on each layer being sorted by key. It yields the first key not less
    // than the wanted one, hence the equality check: "/b.js" among "/a.js" and "/c.js" lands on
    // "/c.js" and counts as absent.
    auto it = std::lower_bound(layer.begin(), layer.end(), key,
                               [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    if (it != layer.end() && it->key == key) return &*it;
  }
  return nullptr;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e) return std::nullopt;
  // A stream that does not unpack to its recorded size also gives none, so callers can't tell it
  // from a key that is not stored.
  return brotli_decompress({e->data, e->size}, e->plain_size);
}

std::vector<std::string> AssetTable::page_hashes(std::string_view key) const {
  std::vector<std::string> out;
  if (const AssetEntry* e = find(key))
    for (std::size_t i = 0; i < e->script_hash_count; ++i) out.emplace_back(e->script_hashes[i]);
  return out;
}

std::vector<std::string> AssetTable::keys() const {
  std::vector<std::string> out;
  for (const auto& layer : layers_)
    for (const auto& e : layer) out.emplace_back(e.key);
  std::sort(out.begin(), out.end());
  // A key present in several layers is listed once; unique() drops only neighbours, so the sort
  // must come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string mime_type_for(std::string_view key) {
  struct Kind {
    std::string_view ext, mime;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".webp", "image/webp"},
      {".gif", "image/gif"}, {".ico", "image/x-icon"}, {".woff2", "font/woff2"},
      {".woff", "font/woff"}, {".ttf", "font/ttf"}, {".mp4", "video/mp4"},
      {".m4a", "audio/mp4"}, {".wav", "audio/wav"}, {".mp3", "audio/mpeg"},
      {".txt", "text/plain; charset=utf-8"}};
  for (const auto& k : kinds)
    if (key.ends_with(k.ext)) return std::string(k.mime);
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path,
                                       std::string_view media_origin) {
  auto body = table.get(path);
  if (!body) return std::nullopt;
  ServedAsset out{std::move(*body), mime_type_for(path), {}};
  if (path.ends_with(".html")) {
    std::string nonce = fresh_nonce();
    // The body and the policy must carry the same nonce, or the browser would not match the style
    // block to it. The script hashes come from the table, so the placeholder must not stand inside
    // a hashed inline script: replacing it there would change the text and break the match.
    replace_all(out.body, kStyleNoncePlaceholder, nonce);
    auto hashes = table.page_hashes(path);
    out.csp = content_security_policy(media_origin, hashes, nonce);
  }
  return out;
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> data,
                                             std::size_t plain_size) {
  std::string out(plain_size, '\0');
  // Goes in as the room available and comes back as the bytes written. With plain_size 100, a
  // stream of 90 bytes decodes without error but leaves 90 here and is refused; a longer one fails
  // in the decoder.
  std::size_t size = plain_size;
  auto rc = BrotliDecoderDecompress(data.size(), data.data(), &size,
                                    reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != plain_size) return std::nullopt;
  return out;
}

}  // namespace brenx::shell
