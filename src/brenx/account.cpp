/*
 * Signs the PC in and produces the texts around it. The identifier and password are checked, then
 * sent with a device name and a system label, both of which fall back to fixed words when the
 * system gives nothing usable. The reply becomes a session, which is returned only after it has
 * been stored. Errors from the request keep their status, which the user-facing sentence is later
 * chosen from.
 */
#include "brenx/account.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fmt/format.h>

#include "app/paths.hpp"
#include "brenx/client.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/version.hpp"

namespace brenx {

namespace {

// One value of an os-release file, without its quotes; empty when absent.
std::string os_release_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = trim_space(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // The size test keeps the index in range, and requiring "=" right after the key stops "ID"
    // from matching "ID_LIKE=debian".
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=') continue;
    std::string_view value = line.substr(key.size() + 1);
    // Quotes go only as a matching pair, so "12" in quotes gives 12 and a lone quote stays.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

}  // namespace

std::string device_name() {
  if (const char* v = std::getenv("COMPUTERNAME"); v && is_valid_utf8(v)) return v;
  // One byte more than the longest host name, zero-filled, so the text stays terminated.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host) == 0 && host[0] && is_valid_utf8(host)) return host;
  return "This PC";
}

std::string os_label_from(std::string_view os_release, std::string_view kernel_release) {
  std::string label = "linux";
  std::string id = os_release_value(os_release, "ID");
  std::string version = os_release_value(os_release, "VERSION_ID");
  if (!id.empty()) label += " " + id;
  // A version means little without its ID, so it is dropped then. ID=debian, VERSION_ID=12 and
  // kernel 6.1.0 give "linux debian 12 (6.1.0)".
  if (!id.empty() && !version.empty()) label += " " + version;
  if (!kernel_release.empty()) label += fmt::format(" ({})", kernel_release);
  return label;
}

std::string os_label() {
  static const std::string label = [] {
    auto text = read_file("/etc/os-release");
    if (!text) text = read_file("/usr/lib/os-release");
    struct utsname u {};
    std::string kernel = ::uname(&u) == 0 ? u.release : "";
    return os_label_from(text ? *text : "", kernel);
  }();
  return label;
}

bool sign_in_fields_missing(std::string_view identifier, std::string_view password) {
  // Only the identifier is trimmed; a password of blanks counts as given and is sent unchanged.
  return trim_space(identifier).empty() || password.empty();
}

Result<Session> sign_in_session(std::string_view identifier, std::string_view password) {
  if (sign_in_fields_missing(identifier, password)) return fail(std::string(kSignInFieldsMissing));
  const std::string id(trim_space(identifier));

  Json body = {{"identifier", id},
               {"password", password},
               {"device", {{"name", device_name()}, {"os", os_label()}, {"version", kAppVersion}}}};
  auto reply = send_request(
      std::nullopt,
      {.path = "/api/kelvane/auth/login", .body = std::move(body), .method = Method::Post});
  if (!reply) return fail(std::move(reply.error()));

  Session s;
  s.access_token = string_at(*reply, {"session", "accessToken"}).value_or("");
  // A missing token and an empty one both end here, before anything is stored.
  if (s.access_token.empty()) return fail("Brenx signed you in but returned no session token");
  s.refresh_token = string_at(*reply, {"session", "refreshToken"}).value_or("");
  // Without a name in the reply, the trimmed identifier stands in for it.
  s.user_name = string_at(*reply, {"user", "name"}).value_or(id);
  s.device_name = string_at(*reply, {"device", "name"}).value_or("");
  s.api = site_url();
  // Goes through store_session, which waits for a renewal in progress and, once saved, drops any
  // session held only in memory.
  if (auto saved = store_session(s); !saved) return fail(std::move(saved.error()));
  return s;
}

std::string sign_in_error_text(const Error& e) {
  if (is_api_status(e, 401)) return "Wrong email/username or password.";
  if (is_api_status(e, 404)) return "Brenx Kelvane is not enabled for this account.";
  return e.message();
}

std::string signed_in_line(const Session& s) {
  return fmt::format("Signed in as {}. This PC is \"{}\".", s.user_name, s.device_name);
}

}  // namespace brenx
