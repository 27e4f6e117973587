#include "app/session.hpp"

#include <fmt/format.h>

#include <mutex>

#include "app/paths.hpp"
#include "common/config.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "platform/protect.hpp"

namespace brenx {

namespace {

constexpr std::string_view kPrefix = "dpapi1:";

Result<Session> parse_session(std::string_view text) {
  static const std::vector<Field> fields = {
      {"access_token"}, {"refresh_token"}, {"user_name"}, {"device_name"}, {"api"}};
  auto json = parse_strict(text);
  if (!json) return std::unexpected(json.error());
  auto slots = bind_fields(*json, fields, "struct Session");
  if (!slots) return std::unexpected(slots.error());
  Session s;
  BRENX_READ(s.access_token, (*slots)[0], "access_token");
  BRENX_READ(s.refresh_token, (*slots)[1], "refresh_token");
  BRENX_READ(s.user_name, (*slots)[2], "user_name");
  BRENX_READ(s.device_name, (*slots)[3], "device_name");
  BRENX_READ(s.api, (*slots)[4], "api");
  return s;
}

std::string session_json(const Session& s) {
  OJson o = OJson::object();
  o["access_token"] = s.access_token;
  o["refresh_token"] = s.refresh_token;
  o["user_name"] = s.user_name;
  o["device_name"] = s.device_name;
  o["api"] = s.api;
  return dump_compact(o);
}

// One lock around every write of session.json (saves, the upgrade of an older file, sign-out),
// so two writers never race over the file.
std::mutex& session_lock() {
  static std::mutex m;
  return m;
}

Result<void> save_session_locked(const Session& s) {
  if (auto made = make_data_dir(); !made) return made;
  std::string plain = session_json(s);
  auto blob = protect_data(plain, config().session_entropy);
  if (!blob) return fail(blob.error().context("sealing the session"));
  std::string text = std::string(kPrefix) + base64_encode(*blob);
  return write_file_atomic(session_path(), text, {}, 0600);
}

// Writes `s` again in the current sealed form, unless another writer replaced the file since
// its bytes `seen` were read: their session is newer.
void seal_again(const Session& s, const std::string& seen) {
  std::lock_guard lock(session_lock());
  auto now = read_file(session_path());
  if (now && *now == seen) (void)save_session_locked(s);
}

}  // namespace

fs::path session_path() { return data_dir() / "session.json"; }

Result<void> save_session(const Session& s) {
  std::lock_guard lock(session_lock());
  return save_session_locked(s);
}

Result<Session> read_session() {
  fs::path path = session_path();
  auto raw = read_file(path);
  if (!raw) return fail(fmt::format("{} unreadable: {}", path.string(), raw.error().message()));
  if (!is_valid_utf8(*raw))
    return fail(fmt::format("{} unreadable: stream did not contain valid UTF-8", path.string()));
  std::string_view text = trim_space(*raw);

  Session s;
  if (text.size() >= kPrefix.size() && text.substr(0, kPrefix.size()) == kPrefix) {
    auto blob = base64_decode(text.substr(kPrefix.size()));
    if (!blob) return fail("session.json malformed: " + blob.error().message());
    bool by_fallback = false;
    auto plain = unprotect_data(*blob, config().session_entropy, &by_fallback);
    if (!plain)
      return fail("session.json could not be decrypted for this user: " + plain.error().message());
    auto parsed = parse_session(*plain);
    if (!parsed) return fail("session.json malformed: " + parsed.error().message());
    s = std::move(*parsed);
    // Sealed in a run that kept its key in the other store: seal it with the store in use now.
    if (by_fallback) seal_again(s, *raw);
  } else {
    // Older builds wrote the session in the clear: seal it now so the tokens leave the disk.
    auto parsed = parse_session(text);
    if (!parsed) return fail("session.json malformed: " + parsed.error().message());
    s = std::move(*parsed);
    seal_again(s, *raw);
  }
  if (s.api != site_url())
    return fail(fmt::format("session is for {} but this build talks to {}", s.api, site_url()));
  if (s.access_token.empty()) return fail("session has no access token");
  return s;
}

Session load_session() {
  auto s = read_session();
  return s ? *s : Session{};
}

Result<void> delete_session() {
  std::lock_guard lock(session_lock());
  std::error_code ec;
  fs::remove(session_path(), ec);
  // A temporary file of a save cut short by a crash holds a session too.
  remove_temp_siblings(session_path());
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace brenx
