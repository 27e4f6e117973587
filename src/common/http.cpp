// The HTTPS client over libcurl: one easy handle per call, so calls share nothing but the
// process-wide libcurl initialisation and may run on any number of threads.
#include "common/http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>

#include "common/config.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace brenx::http {
namespace {

namespace fs = std::filesystem;

// Runs at the start of each exchange that passes its checks, before the easy handle is made:
// curl_easy_init would otherwise do the global initialisation itself, which threads must not race
// on. Threads arriving during the first run wait in call_once until it has finished.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Calls run with CURLOPT_NOSIGNAL (signals and threads do not mix), so libcurl no longer
    // shields writes from SIGPIPE: a peer that hangs up mid-write must fail the call, not end
    // the program.
    struct sigaction old{};
    // Replaces the default action and nothing else, so a SIGPIPE handler the program has already
    // installed keeps working.
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
      std::signal(SIGPIPE, SIG_IGN);
  });
}

// Compares header names without regard to case. The sizes are compared first, which also keeps the
// three-iterator std::equal from reading past the end of `b`.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed because std::tolower is undefined for negative values, which a
           // plain char holds for bytes from 0x80 up where char is signed.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using UrlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using ListPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// curl_slist_append returns a new head for an empty list and the same head for a list that has
// items. Ownership is therefore taken once, for the first item; resetting on later ones would free
// the list still in use.
void append(ListPtr& list, const std::string& item) {
  curl_slist* head = curl_slist_append(list.get(), item.c_str());
  if (head && !list) list.reset(head);
}

// Gives an empty string both for a part the address lacks and for a failed lookup. With flags 0
// nothing is decoded and no default port is filled in, so a port appears in `shown` when the
// address spelled one out. libcurl allocates the text, hence the copy and curl_free.
std::string url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

// The address as curl will use it, and the form of it that error texts may show.
struct Target {
  UrlPtr url{nullptr, &curl_url_cleanup};
  std::string host;
  std::string shown;                       // scheme://host[:port]/path
  std::vector<std::string> secret_parts;  // query, fragment, user, password: never shown
};

// Splits the address into what may be shown and what may not. Host h, port 8443, path /a, query
// s=1 and user u give a `shown` ending in h:8443/a and the secret parts "s=1" and "u". The
// failures here carry no address, because `shown` does not exist yet.
Result<Target> parse_target(const std::string& text) {
  Target t;
  t.url.reset(curl_url());
  if (!t.url) return fail("out of memory");
  if (curl_url_set(t.url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK ||
      url_part(t.url.get(), CURLUPART_SCHEME) != "https")
    return fail("the address is not a valid https address");
  t.host = url_part(t.url.get(), CURLUPART_HOST);
  std::string port = url_part(t.url.get(), CURLUPART_PORT);
  std::string path = url_part(t.url.get(), CURLUPART_PATH);
  t.shown = "https://" + t.host + (port.empty() ? "" : ":" + port) + (path.empty() ? "/" : path);
  for (auto part : {CURLUPART_QUERY, CURLUPART_FRAGMENT, CURLUPART_USER, CURLUPART_PASSWORD}) {
    std::string s = url_part(t.url.get(), part);
    if (!s.empty()) t.secret_parts.push_back(std::move(s));
  }
  return t;
}

// Keeps anything secret out of a text that libcurl wrote about the exchange.
std::string scrub(std::string text, const Request& req, const Target& t) {
  auto replace_all = [&](const std::string& what, const std::string& with) {
    // An empty search text matches at every position, so the loop below would insert the
    // replacement without end.
    if (what.empty()) return;
    // The search resumes after the inserted text. An address without a path is contained in its
    // own shown form, which merely adds "/", so searching from the same spot again would match
    // forever.
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
      text.replace(at, what.size(), with);
  };
  // The whole address goes first: once a secret part inside it had been replaced, the full text
  // would no longer match.
  replace_all(req.url, t.shown);
  for (const auto& s : t.secret_parts) replace_all(s, "…");
  return text;
}

bool has_line_break(std::string_view s) {
  // The length 3 is given so that the NUL is part of the set; built from the bare literal, the
  // view would end before it. NUL counts because these strings reach libcurl through c_str(),
  // which would cut them there.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Everything the libcurl callbacks of one call share.
struct Exchange {
  // A reference, so the request must outlive the exchange; perform() keeps both alive until it
  // returns.
  const Request& req;
  CURL* handle = nullptr;

  // The body going out: from memory or from a file descriptor.
  std::string_view out_mem;
  // Also selects the source: below 0, on_read serves `out_mem`, otherwise it reads this
  // descriptor.
  int out_fd = -1;
  std::uint64_t out_size = 0;
  std::uint64_t out_pos = 0;
  // The highest count given to on_upload so far, which keeps the reported progress from repeating
  // or going backwards.
  std::uint64_t reported = 0;
  std::string read_error;

  // The reply coming in.
  Response resp;
  std::uint64_t cap = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  bool cancelled = false;

  // Downloads: a 2xx body goes to `part`, renamed over `dest` at the end.
  const fs::path* dest = nullptr;
  const DownloadOptions* options = nullptr;
  // The file actually written: "{dest}.part", or `dest` itself for an in-place download.
  fs::path part;
  int in_fd = -1;
  bool decided = false;  // whether the body's destination is chosen
  bool to_file = false;
  std::uint64_t announced = 0;  // the reply's announced length; 0: none
  // Set when a local file operation fails. libcurl reports just an aborted write, so perform()
  // takes the reason from here.
  std::string write_error;

  std::string ca_file;
  bool ca_failed = false;

  explicit Exchange(const Request& r) : req(r) {}
  // Closes whatever is still open on the early returns of perform(). Code that closes `in_fd`
  // itself sets it to -1 first or right after, so no descriptor is closed twice.
  ~Exchange() {
    if (out_fd >= 0) ::close(out_fd);
    if (in_fd >= 0) ::close(in_fd);
  }

  std::uint16_t current_status() const {
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<std::uint16_t>(code);
  }

  bool open_part() {
    // O_TRUNC empties a file left under this name by an earlier attempt, so old bytes cannot trail
    // a shorter new body.
    in_fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in_fd < 0) {
      write_error = os_error_text(errno);
      return false;
    }
    // The call with an empty piece tells the caller that the file exists. decide() has stored
    // `announced` by then, so the length is already right.
    if (options->on_chunk) options->on_chunk({}, 0, announced);
    return true;
  }

  // Chooses where the body goes, once the final status is known.
  bool decide() {
    // True here means that the choice was made, not that it succeeded. A first failure makes
    // on_body return 0, which ends the transfer, so no later piece relies on this answer.
    if (decided) return true;
    decided = true;
    // Without `dest`, or with a status outside 200 to 299, the body is collected in memory.
    to_file = dest && current_status() >= 200 && current_status() <= 299;
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // An announced length over the cap is refused before a file is created. A reply without a
    // length leaves -1 here and is caught by the running count in on_body instead.
    if (length > 0 && static_cast<std::uint64_t>(length) > cap) {
      too_large = true;
      return false;
    }
    if (length > 0) announced = static_cast<std::uint64_t>(length);
    return !to_file || open_part();
  }
};

// libcurl calls this once per header line, and the data has no terminating NUL, so the line is
// taken by its length. Returning any other count than was passed in would abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    ex.resp.headers.clear();  // an interim reply's headers are not the final reply's
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon, so a value containing colons stays whole. The blank line that
    // ends the headers has no colon and is skipped.
    ex.resp.headers.emplace_back(ascii_lower(trim_space(line.substr(0, colon))),
                                 std::string(trim_space(line.substr(colon + 1))));
  }
  return size * n;
}

// Returning 0 for a non-empty piece makes libcurl stop with a write error. The reason is left in
// `too_large` or `write_error`, which perform() checks before it looks at libcurl's code.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (!ex.decide()) return 0;
  // Counted before anything is stored, so the piece that crosses the cap is dropped whole: with a
  // cap of 10 and 8 bytes received, a piece of 4 makes 12 and none of it is kept.
  ex.received += len;
  if (ex.received > ex.cap) {
    ex.too_large = true;
    return 0;
  }
  if (!ex.to_file) {
    ex.resp.body.append(data, len);
    return len;
  }
  // write() may take part of the data, so the loop goes on from `off` until the piece is complete;
  // an interrupted call is simply repeated.
  for (size_t off = 0; off < len;) {
    ssize_t w = ::write(ex.in_fd, data + off, len - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      ex.write_error = os_error_text(errno);
      return 0;
    }
    off += static_cast<size_t>(w);
  }
  if (ex.options->on_chunk) ex.options->on_chunk({data, len}, ex.received, ex.announced);
  return len;
}

// Fills libcurl's buffer with the next part of the request body. Returning 0 signals the end of
// the body, which happens once memory is used up or read() reaches the end of the file.
size_t on_read(char* buf, size_t size, size_t n, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t want = size * n;
  if (ex.out_fd < 0) {
    size_t len = std::min<size_t>(want, ex.out_mem.size() - ex.out_pos);
    std::memcpy(buf, ex.out_mem.data() + ex.out_pos, len);
    ex.out_pos += len;
    return len;
  }
  for (;;) {
    ssize_t r = ::read(ex.out_fd, buf, want);
    if (r >= 0) {
      ex.out_pos += static_cast<std::uint64_t>(r);
      return static_cast<size_t>(r);
    }
    if (errno == EINTR) continue;
    // Kept because libcurl reports just the abort; perform() builds the "could not read" text from
    // it.
    ex.read_error = os_error_text(errno);
    return CURL_READFUNC_ABORT;
  }
}

// Lets libcurl rewind the body when it has to send it again. An offset equal to the size is
// accepted and leaves nothing to read. The file position and `out_pos` move together.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto& ex = *static_cast<Exchange*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > ex.out_size)
    return CURL_SEEKFUNC_CANTSEEK;
  if (ex.out_fd >= 0 && ::lseek(ex.out_fd, offset, SEEK_SET) < 0) return CURL_SEEKFUNC_FAIL;
  ex.out_pos = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto& ex = *static_cast<Exchange*>(user);
  if (ex.req.cancel && ex.req.cancel->load()) {
    // Tells a cancelled call apart from other aborts: the non-zero return merely makes libcurl
    // give up with a general callback error.
    ex.cancelled = true;
    return 1;
  }
  // libcurl calls this often with an unchanged count. After 100 bytes have been reported, another
  // 100 stays silent and 150 is passed on. Testing for more than 0 first keeps a negative count
  // from becoming huge in the cast.
  if (ex.req.on_upload && ulnow > 0 && static_cast<std::uint64_t>(ulnow) > ex.reported) {
    ex.reported = static_cast<std::uint64_t>(ulnow);
    ex.req.on_upload(ex.reported, ex.out_size);
  }
  return 0;
}

// The certificates a call trusts: the system's store plus the configured CA file. OpenSSL 3
// takes a good part of a second to load the system bundle, so each store is built once per CA
// file and shared by every later call (stores are reference-counted and safe to share between
// threads). Null when the CA file cannot be loaded.
X509_STORE* trust_store(const std::string& ca_file) {
  // Kept for the life of the process, and never destroyed so no call at exit can outlive it.
  static std::mutex mu;
  static auto& stores = *new std::map<std::string, X509_STORE*>;
  // Held while a store is loaded too, so calls that start together wait for one load instead of
  // each doing their own.
  std::lock_guard lock(mu);
  if (auto it = stores.find(ca_file); it != stores.end()) return it->second;
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  X509_STORE_set_default_paths(store);
  // An empty path means that the system's certificates are used alone.
  if (!ca_file.empty() && X509_STORE_load_file(store, ca_file.c_str()) != 1) {
    X509_STORE_free(store);
    return nullptr;
  }
  // Stores enter the map after a successful load, so a CA file that failed is tried again by the
  // next call. The map keeps its own reference; callers must not free the pointer they get.
  return stores[ca_file] = store;
}

CURLcode on_ssl_ctx(CURL*, void* ctx, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  X509_STORE* store = trust_store(ex.ca_file);
  if (!store) {
    // Lets perform() name the CA file; the code returned here would otherwise be classified as a
    // plain TLS failure.
    ex.ca_failed = true;
    return CURLE_SSL_CACERT_BADFILE;
  }
  // The set1 form takes a reference of its own, so freeing the SSL_CTX leaves the shared store
  // alive. The set form would hand over the map's reference.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ctx), store);
  return CURLE_OK;
}

struct Failure {
  ErrorKind kind;
  const char* what;
};

// Written by classify() and searched for by is_connect_timeout(), so both must go on using this
// one constant.
constexpr const char* kConnectTimedOut = "could not connect in time";

// Turns libcurl's code into the error kind callers act on and a short reason. perform() comes here
// after ruling out the causes that the callbacks recorded themselves.
Failure classify(CURLcode rc, const Exchange& ex) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {ErrorKind::Unreachable, "could not resolve the host"};
    case CURLE_COULDNT_CONNECT:
      return {ErrorKind::Unreachable, "could not connect"};
    case CURLE_OPERATION_TIMEDOUT: {
      // Only a connect limit shorter than the whole limit makes a time-out a failure to connect.
      curl_off_t secured = 0;
      // This time stays 0 until the TLS handshake is complete, so 0 means that the connection was
      // never ready for the request.
      curl_easy_getinfo(ex.handle, CURLINFO_APPCONNECT_TIME_T, &secured);
      const auto& r = ex.req;
      // With a connect limit of 5000 and a total of 20000, a time-out before the handshake ends is
      // Unreachable. With the limits swapped the total ran out first, and the result is Timeout.
      if (secured == 0 && r.connect_timeout_ms > 0 &&
          (r.timeout_ms == 0 || r.connect_timeout_ms < r.timeout_ms))
        return {ErrorKind::Unreachable, kConnectTimedOut};
      return {ErrorKind::Timeout, "timed out"};
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return {ErrorKind::Unreachable, "TLS failure"};
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
      return {ErrorKind::Transport, "connection lost"};
    default:
      return {ErrorKind::Transport, "request failed"};
  }
}

// The one exchange behind send() and download().
Result<Response> perform(const Request& req, const fs::path* dest, std::uint64_t cap,
                         const DownloadOptions& options) {
  auto target = parse_target(req.url);
  if (!target) return fail(target.error());
  const Target& t = *target;
  // Gives failures the form "{address}: {reason}". is_connect_timeout, is_too_large and
  // is_write_failure search for the reason together with the ": " before it, so a change to this
  // form or to those reasons must be made there as well.
  auto failure = [&](std::string reason, ErrorKind kind = ErrorKind::Other) {
    return fail(Error(kind, 0, t.shown + ": " + reason));
  };

  // An exact comparison: "localhost" is refused too, since a name could resolve to some other
  // machine.
  if (req.loopback_self_signed && t.host != "127.0.0.1")
    return failure("certificate checks may only be skipped for 127.0.0.1");
  // A line break in a name or value would start another header line. The message shows the name
  // but not the value, which may be a token.
  for (const auto& [name, value] : req.headers)
    if (name.empty() || name.find(':') != std::string::npos || has_line_break(name) ||
        has_line_break(value))
      return failure(fmt::format("the header \"{}\" is not valid", name));
  if (req.basic_auth &&
      (has_line_break(req.basic_auth->user) || has_line_break(req.basic_auth->password)))
    return failure("the credentials are not valid");

  if (req.cancel && req.cancel->load()) return failure("cancelled", ErrorKind::Cancelled);

  init_curl_once();
  CurlPtr curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return failure("could not start the HTTP client");
  CURL* h = curl.get();
  // The callbacks receive the address of this object, so it has to stay in place until the
  // transfer is over.
  Exchange ex(req);
  ex.handle = h;
  ex.cap = cap;
  ex.dest = dest;
  ex.options = &options;
  // The sibling lies in the same directory as `dest`, which lets the final rename replace it in
  // one step: "clip.bin" is written as "clip.bin.part".
  if (dest) ex.part = options.in_place ? *dest : fs::path(dest->string() + ".part");

  // The body going out.
  const bool has_body = req.body || !req.body_file.empty() || req.method == "POST" ||
                        req.method == "PUT" || req.method == "PATCH";
  if (!req.body_file.empty()) {
    if (req.body) return failure("a request has both a body and a body file");
    ex.out_fd = ::open(req.body_file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (ex.out_fd < 0 || ::fstat(ex.out_fd, &st) != 0)
      return failure(
          fmt::format("could not read {}: {}", req.body_file.string(), os_error_text(errno)));
    // The size at this moment becomes the announced upload length and the total passed to
    // on_upload.
    ex.out_size = static_cast<std::uint64_t>(st.st_size);
  } else if (req.body) {
    // A view, not a copy: the bytes stay in the request.
    ex.out_mem = *req.body;
    ex.out_size = req.body->size();
  }

  // Zeroed so that an empty first byte later shows that libcurl wrote no detail. The buffer must
  // live until the transfer has ended.
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // libcurl uses the parsed address in place, so `t` must outlive the transfer. This also ensures
  // that the address sent is the one that was checked.
  curl_easy_setopt(h, CURLOPT_CURLU, t.url.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect comes back to the caller as an ordinary 3xx reply.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Loopback never goes through a proxy: the Riot Client's API and the test servers live there.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout_ms));
  if (req.connect_timeout_ms > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout_ms));

  // libcurl does not copy string lists, so this one and `headers` are owned here, outside the
  // blocks that fill them, and last until after the transfer.
  ListPtr resolve(nullptr, &curl_slist_free_all);
  if (req.loopback_self_signed) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl loads no bundle of its own: the shared store is handed in below.
    ex.ca_file = config().ca_file;
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ex);
    for (const auto& entry : config().resolve) append(resolve, entry);
    if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  }

  ListPtr headers(nullptr, &curl_slist_free_all);
  // Remembers whether the caller set Expect in any letter case, so that the line suppressing it is
  // not added on top.
  bool caller_expect = false;
  for (const auto& [name, value] : req.headers) {
    caller_expect = caller_expect || iequals(name, "expect");
    // libcurl drops a header written "Name:"; "Name;" is how it sends one with an empty value.
    append(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  // A body goes out at once rather than after a 100-continue round trip.
  if (has_body && !caller_expect) append(headers, "Expect:");
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (req.basic_auth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, req.basic_auth->user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, req.basic_auth->password.c_str());
  }

  if (has_body) {
    // Upload mode sends memory and file bodies alike through on_read. Its default method is PUT,
    // so other methods are set by name below. With no body given the size is 0 and an empty body
    // is sent.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(ex.out_size));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &ex);
    if (req.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "HEAD") {
    // HEAD needs this option rather than a custom method name: libcurl would otherwise wait for
    // the body that the reply's length announces.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  if (req.cancel || req.on_upload) {
    // libcurl leaves progress calls off by default; without this line on_progress would not run
    // and neither cancelling nor upload reports would work.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  }

  CURLcode rc = curl_easy_perform(h);

  // A download that did not finish leaves no partial file behind.
  auto drop_part = [&] {
    // Marked closed afterwards, so the destructor of Exchange does not close the same number
    // again.
    if (ex.in_fd >= 0) {
      ::close(ex.in_fd);
      ex.in_fd = -1;
    }
    if (dest) {
      std::error_code ec;
      // The error code is ignored on purpose: the file may not have been created yet, and the
      // original failure is the one to report.
      fs::remove(ex.part, ec);
    }
  };

  // The causes recorded by the callbacks are tested before libcurl's code, which for them says no
  // more than that a callback stopped the transfer.
  if (rc != CURLE_OK) {
    drop_part();
    if (ex.cancelled) return failure("cancelled", ErrorKind::Cancelled);
    if (ex.too_large) {
      // A cap of 4194304 reads "4 MiB" and one of 5000 reads "5000 bytes". The test for more than
      // 0 makes an empty cap read "0 bytes", as 0 is also a whole multiple.
      const std::string limit = cap > 0 && cap % kMiB == 0 ? fmt::format("{} MiB", cap / kMiB)
                                                           : fmt::format("{} bytes", cap);
      return failure("the reply is larger than " + limit);
    }
    if (!ex.write_error.empty())
      return failure(fmt::format("could not write {}: {}", ex.part.string(), ex.write_error));
    if (!ex.read_error.empty())
      return failure(
          fmt::format("could not read {}: {}", req.body_file.string(), ex.read_error));
    if (ex.ca_failed) return failure(fmt::format("could not load the CA file {}", ex.ca_file));
    Failure f = classify(rc, ex);
    // libcurl's detailed text is preferred, with the general text for the code as fallback. The
    // detail can quote the address, hence the scrubbing.
    std::string detail = scrub(errbuf[0] ? errbuf : curl_easy_strerror(rc), req, t);
    return failure(fmt::format("{} ({})", f.what, detail), f.kind);
  }

  ex.resp.status = ex.current_status();
  // Progress calls may stop short of the last bytes. With 300 of 500 reported, one closing call
  // gives 500 of 500; an empty body gets none.
  if (ex.req.on_upload && has_body && ex.reported < ex.out_size)
    ex.req.on_upload(ex.out_size, ex.out_size);

  if (dest && ex.resp.ok()) {
    // An empty body never reached the write callback; it is still a complete download.
    if (!ex.decided && !ex.decide()) {
      drop_part();
      return failure(fmt::format("could not write {}: {}", ex.part.string(), ex.write_error));
    }
    // Flushed before the rename, so a crash never leaves a short file under the final name.
    const int fd = std::exchange(ex.in_fd, -1);
    // The first error is kept: a failing close() counts only if fsync() succeeded. The descriptor
    // is closed in either case.
    int err = ::fsync(fd) == 0 ? 0 : errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
      drop_part();
      return failure(fmt::format("could not write {}: {}", ex.part.string(), os_error_text(err)));
    }
    if (!options.in_place && ::rename(ex.part.c_str(), dest->c_str()) != 0) {
      // Taken before drop_part(), whose own system calls may change errno.
      ex.write_error = os_error_text(errno);
      drop_part();
      return failure(fmt::format("could not write {}: {}", dest->string(), ex.write_error));
    }
  }
  // The explicit move is needed because a member of a local object is not moved implicitly; the
  // body would be copied.
  return std::move(ex.resp);
}

}  // namespace

Request& Request::json(const Json& value) { return json_text(dump_compact(value)); }

Request& Request::json_text(std::string text) {
  // Removes earlier Content-Type headers in any letter case, so exactly one remains. One added
  // after this call would be sent as a second header.
  std::erase_if(headers, [](const auto& h) { return iequals(h.first, "content-type"); });
  headers.emplace_back("Content-Type", "application/json");
  body = std::move(text);
  return *this;
}

// Returns a copy of the value, so the result stays valid after the response is gone.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

// Recognises the failure by its text, since classify() gives other connection failures the same
// kind.
bool is_connect_timeout(const Error& e) {
  if (e.kind() != ErrorKind::Unreachable) return false;
  // The root reads "{address}: could not connect in time ({curl's words})".
  return e.root().find(std::string(": ") + kConnectTimedOut + " (") != std::string::npos;
}

// No destination means that any status is read into memory. The temporary options live until
// perform() returns, which is as long as the exchange points to them.
Result<Response> send(const Request& req) { return perform(req, nullptr, req.max_body, {}); }

Result<Response> download(const Request& req, const std::filesystem::path& dest,
                          std::uint64_t max_bytes, const DownloadOptions& options) {
  return perform(req, &dest, max_bytes, options);
}

// Matches the text perform() writes for a reply over its cap, whether the announced length or the
// running count exceeded it.
bool is_too_large(const Error& e) {
  return e.kind() == ErrorKind::Other &&
         e.root().find(": the reply is larger than ") != std::string::npos;
}

// Covers failures to create, write, flush and rename the file, as they share this wording. A
// request body that could not be read says "could not read" and does not match.
bool is_write_failure(const Error& e) {
  return e.kind() == ErrorKind::Other && e.root().find(": could not write ") != std::string::npos;
}

// The views point to string literals, so they stay valid for the life of the program. A code
// without an entry, such as 299, gives an empty view.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace brenx::http
