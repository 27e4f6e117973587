// The fake HTTPS servers: a small HTTP/1.1 server over OpenSSL, with certificates made in memory
// through OpenSSL's C API (elliptic-curve keys, so each server starts in a few milliseconds).
#include "kit/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <list>
#include <stdexcept>
#include <thread>

#include "common/config.hpp"
#include "common/http.hpp"
#include "kit/temp_dir.hpp"

namespace brenx::test {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  check(key != nullptr, "key generation failed");
  return key;
}

// The context gives OpenSSL both certificates because some values are computed from them: "hash"
// from the subject's public key, "keyid" from the issuer's key identifier. X509_add_ext stores a
// copy, so the extension made here has to be freed.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by the issuer (itself when issuer is null).
CertPtr make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                  bool is_ca, const std::vector<std::string>& hosts) {
  CertPtr cert(X509_new(), &X509_free);
  check(cert != nullptr, "out of memory");
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial number fits its 16 bytes; DER would otherwise add a leading
  // zero byte to keep it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour back leaves room for a clock that is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject name has to be filled in before it
  // is copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  // This identifier is a hash of the public key, so the key must be set before this call.
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    std::string san;
    for (const auto& h : hosts) san += "DNS:" + h + ",";
    san += "IP:127.0.0.1";
    add_ext(cert.get(), signer, NID_subject_alt_name, san);
  }
  // Copies the key identifier the CA certificate was given when it was made; "always" turns a
  // missing one into an error.
  if (issuer) add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers every field and extension set above. A null
  // issuer key means the certificate signs itself.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing failed");
  return cert;
}

// The process-wide test CA: made once, its certificate written to a temporary file.
struct TestCa {
  // Members are initialised in the order declared: the certificate needs the key, and the file
  // path needs the directory.
  KeyPtr key = make_key();
  CertPtr cert = make_cert(key.get(), "Brenx Kelvane Test CA", nullptr, nullptr, true, {});
  TempDir dir;
  std::filesystem::path file = dir / "test-ca.pem";

  TestCa() {
    FILE* f = std::fopen(file.c_str(), "w");
    check(f != nullptr, "cannot write the CA file");
    PEM_write_X509(f, cert.get());
    std::fclose(f);
  }
};

// The local static is made on the first call, even if several threads arrive together, and later
// servers share it.
TestCa& test_ca() {
  static TestCa ca;
  return ca;
}

bool is_ip(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// A TCP socket bound to a free loopback port.
int bind_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one; getsockname then reads back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("fake HTTPS server: cannot bind a loopback port");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// One accepted connection; its thread serves one request and ends.
struct FakeHttpsServer::Connection {
  // Guarded by conn_mu, and -1 once the connection's thread has closed it.
  int fd = -1;
  std::thread thread;
  std::atomic<bool> done{false};
};

// conn_mu guards the list and each connection's descriptor. The list holds pointers so that a
// Connection keeps its address, which its thread refers to, even when stop() moves the list away.
struct FakeHttpsServer::Impl {
  KeyPtr key{nullptr, &EVP_PKEY_free};
  CertPtr cert{nullptr, &X509_free};
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{nullptr, &SSL_CTX_free};
  int listen_fd = -1;
  std::thread acceptor;
  std::mutex conn_mu;
  std::list<std::unique_ptr<Connection>> conns;
};

Reply Reply::json(const Json& value, int status) {
  Reply r;
  r.status = status;
  r.body = dump_compact(value);
  return r;
}

Reply Reply::text(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "text/plain";
  return r;
}

// Such a request is still logged, because serve() looks at hang_up only after answer() has
// recorded it.
Reply Reply::no_answer() {
  Reply r;
  r.hang_up = true;
  return r;
}

// Stored names were lowered by parse_head, so only the wanted name needs lowering here.
std::optional<std::string> Received::header(std::string_view name) const {
  std::string want = lower(std::string(name));
  for (const auto& [n, v] : headers)
    if (n == want) return v;
  return std::nullopt;
}

Json Received::json() const { return Json::parse(body, nullptr, false); }

const std::filesystem::path& test_ca_file() { return test_ca().file; }

// config() is changed only after start(): the resolve entries need the port, and if start()
// throws, no destructor runs to undo the changes.
FakeHttpsServer::FakeHttpsServer(std::vector<std::string> hosts)
    : hosts_(std::move(hosts)), impl_(std::make_unique<Impl>()) {
  TestCa& ca = test_ca();
  impl_->key = make_key();
  impl_->cert = make_cert(impl_->key.get(), hosts_.empty() ? "127.0.0.1" : hosts_.front(),
                          ca.cert.get(), ca.key.get(), false, hosts_);
  start();
  old_ca_file_ = config().ca_file;
  config().ca_file = ca.file.string();
  for (const auto& h : hosts_) {
    if (is_ip(h)) continue;
    resolve_entries_.push_back(h + ":" + std::to_string(port_) + ":127.0.0.1");
    config().resolve.push_back(resolve_entries_.back());
  }
}

FakeHttpsServer::FakeHttpsServer(SelfSigned) : trusted_(false), impl_(std::make_unique<Impl>()) {
  impl_->key = make_key();
  impl_->cert = make_cert(impl_->key.get(), "127.0.0.1", nullptr, nullptr, false, {});
  start();
}

// Each server puts back the ca_file it found, so overlapping servers restore the first value when
// they end in reverse order, as local variables do. Only one matching resolve entry is erased for
// each one added.
FakeHttpsServer::~FakeHttpsServer() {
  stop();
  if (!trusted_) return;
  config().ca_file = old_ca_file_;
  auto& list = config().resolve;
  for (const auto& entry : resolve_entries_)
    if (auto it = std::find(list.begin(), list.end(), entry); it != list.end()) list.erase(it);
}

void FakeHttpsServer::start() {
  // A client that hangs up while we write must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);

  impl_->ctx.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = impl_->ctx.get();
  if (!ctx || SSL_CTX_use_certificate(ctx, impl_->cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, impl_->key.get()) != 1)
    throw std::runtime_error("fake HTTPS server: TLS set-up failed");

  impl_->listen_fd = bind_loopback(port_);
  // From here on the kernel queues connections, so a client may connect before the acceptor thread
  // reaches its first accept.
  if (::listen(impl_->listen_fd, 64) != 0) throw std::runtime_error("fake HTTPS server: listen");
  impl_->acceptor = std::thread([this] { accept_loop(); });
}

void FakeHttpsServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A signal, or a client that gave up before it was accepted, says nothing about the
      // listening socket, so the loop goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // stop() shut the listening socket down
    }
    std::lock_guard lock(impl_->conn_mu);
    {
      std::lock_guard state(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
    }
    // Finished connections are joined here so that a long test does not pile up threads.
    std::erase_if(impl_->conns, [](auto& c) {
      // done is set after serve() has returned, so the thread no longer needs conn_mu and joining
      // it under that lock cannot deadlock.
      if (!c->done) return false;
      c->thread.join();
      return true;
    });
    auto& c = *impl_->conns.emplace_back(std::make_unique<Connection>());
    c.fd = fd;
    c.thread = std::thread([this, &c] {
      serve(c);
      c.done = true;
    });
  }
}

namespace {

// Reads from the TLS stream until `out` holds at least `want` bytes; false when it ends first.
bool read_until(SSL* ssl, std::string& out, size_t want) {
  char buf[16384];
  while (out.size() < want) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// SSL_write takes its length as an int, so each call gets at most 1 MiB. A failed write drops the
// rest without telling the caller.
void write_all(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses the request head; false when it is not HTTP/1.x.
bool parse_head(std::string_view head, Received& r) {
  // "GET /a?b=1 HTTP/1.1" gives method "GET", path "/a" and query "b=1". The path is kept as sent,
  // without percent-decoding, and routes are matched against that text.
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1 || !line.substr(sp2 + 1).starts_with("HTTP/1."))
    return false;
  r.method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  // The head comes without its closing blank line, so the last header has no line end; find then
  // returns npos, which takes the rest and ends the loop.
  while (eol != std::string_view::npos && eol + 2 < head.size()) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view h = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) return false;
    r.headers.emplace_back(lower(std::string(trim(h.substr(0, colon)))),
                           std::string(trim(h.substr(colon + 1))));
  }
  return true;
}

}  // namespace

// Handles one request from handshake to close. Each way out goes through finish(), since
// SSL_set_fd leaves closing the descriptor to the caller.
void FakeHttpsServer::serve(Connection& c) {
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(impl_->ctx.get()), &SSL_free);
  // The descriptor is closed under the lock so that stop() never shuts down a reused number.
  auto finish = [&] {
    std::lock_guard lock(impl_->conn_mu);
    ::close(c.fd);
    c.fd = -1;
  };
  if (!ssl || SSL_set_fd(ssl.get(), c.fd) != 1 || SSL_accept(ssl.get()) != 1) return finish();

  std::string in;
  size_t head_end = std::string::npos;
  // Asks for at least one more byte each round until the blank line shows up; a head still
  // unfinished beyond 1 MiB ends the connection.
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > (1 << 20) || !read_until(ssl.get(), in, in.size() + 1)) return finish();
  }
  Received r;
  if (!parse_head(std::string_view(in).substr(0, head_end), r)) return finish();
  // Bytes read along with the head are the start of the body and stay in the buffer.
  in.erase(0, head_end + 4);

  Reply reply;
  // This reply bypasses answer(), so the request is not logged and uses up no queued reply.
  if (r.header("transfer-encoding")) {
    reply = Reply::text("the fake server reads bodies with a Content-Length only", 501);
  } else {
    size_t length = 0;
    if (auto cl = r.header("content-length")) {
      // The whole value must be a number: "12a" stops at the "a" and closes the connection.
      // Without the header the length stays 0.
      auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
      if (ec != std::errc() || end != cl->data() + cl->size()) return finish();
    }
    // A client that sends this header may hold its body back until it sees the interim answer.
    if (r.header("expect") == "100-continue") write_all(ssl.get(), "HTTP/1.1 100 Continue\r\n\r\n");
    if (!read_until(ssl.get(), in, length)) return finish();  // the body never came whole
    r.body = in.substr(0, length);
    reply = answer(r);
  }

  if (reply.delay.count() > 0) {
    std::unique_lock lock(mu_);
    stopping_cv_.wait_for(lock, reply.delay, [this] { return stopping_; });
  }
  // Checked after the delay, so a reply can keep the client waiting and then hang up.
  if (reply.hang_up) return finish();

  std::string reason(http::reason_phrase(static_cast<std::uint16_t>(reply.status)));
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + "\r\n";
  if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += reply.chunked ? "Transfer-Encoding: chunked\r\n"
                       : "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  // A HEAD answer carries the same headers, including the body's length, but no body.
  if (r.method == "HEAD") {
    write_all(ssl.get(), out);
    SSL_shutdown(ssl.get());
    return finish();
  }
  const bool paced = reply.pace.count() > 0;
  const size_t cut = reply.hang_up_after.value_or(reply.body.size());
  // Pieces of 16 KiB: the chunk size of a chunked reply, and the steps of a slow one.
  for (size_t off = 0; off < reply.body.size(); off += 16384) {
    // With a body of 40000 bytes and hang_up_after 20000, the first piece is 16384 bytes; the
    // second would reach 32768, so it is cut to 3616 and the connection breaks off there. A limit
    // at or beyond the body's size cuts nothing.
    size_t n = std::min<size_t>(16384, reply.body.size() - off);
    if (off + n > cut) n = cut - off;
    if (reply.chunked) {
      char size_line[32];
      // Chunk sizes are hexadecimal: a full piece of 16384 bytes is announced as "4000".
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      out += size_line;
    }
    out.append(reply.body, off, n);
    if (off + n == cut && cut < reply.body.size()) {
      write_all(ssl.get(), out);
      return finish();  // no TLS close: the connection just breaks off
    }
    if (reply.chunked) out += "\r\n";
    // Large bodies go out as they are built rather than as a second copy.
    if (paced || out.size() >= (4u << 20)) {
      // The head sits in the same buffer, so it goes out with the first piece written.
      write_all(ssl.get(), out);
      out.clear();
    }
    if (paced) {
      std::unique_lock lock(mu_);
      if (stopping_cv_.wait_for(lock, reply.pace, [this] { return stopping_; })) return finish();
    }
  }
  // A chunk of size zero marks the end of a chunked body.
  if (reply.chunked) out += "0\r\n\r\n";
  write_all(ssl.get(), out);
  // The TLS close notice tells the client that the reply ended on purpose, unlike the break-off
  // above.
  SSL_shutdown(ssl.get());
  finish();
}

// Only the first call does the work. It joins the connection threads, so it waits for running
// handlers and must not be called from one.
void FakeHttpsServer::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // Set under mu_ so that a thread about to wait on stopping_cv_ cannot miss the wake-up.
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  if (impl_->listen_fd >= 0) {
    // Shutting the listening socket down wakes the blocked accept().
    ::shutdown(impl_->listen_fd, SHUT_RDWR);
    // Once the acceptor is joined, no connection can be added, so the list taken below is
    // complete.
    impl_->acceptor.join();
    ::close(impl_->listen_fd);
    impl_->listen_fd = -1;
  }
  // Connections still reading a request are woken the same way.
  std::list<std::unique_ptr<Connection>> conns;
  {
    std::lock_guard lock(impl_->conn_mu);
    for (auto& c : impl_->conns)
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    // The list is moved out so that the joins run without conn_mu, which each thread needs in
    // finish() to close its descriptor.
    conns.swap(impl_->conns);
  }
  for (auto& c : conns) c->thread.join();
}

Reply FakeHttpsServer::answer(const Received& r) {
  std::unique_lock lock(mu_);
  log_.push_back(r);
  logged_cv_.notify_all();
  auto key = std::make_pair(r.method, r.path);
  // The exact path first, then the longest prefix route ("/x/*").
  auto best = [&](auto& table) -> decltype(&table.begin()->second) {
    if (auto it = table.find(key); it != table.end()) return &it->second;
    decltype(&table.begin()->second) found = nullptr;
    size_t longest = 0;
    for (auto& [k, v] : table) {
      const auto& [method, path] = k;
      if (method != r.method || !path.ends_with('*')) continue;
      std::string_view prefix(path.data(), path.size() - 1);
      if (r.path.starts_with(prefix) && (found == nullptr || prefix.size() > longest)) {
        found = &v;
        longest = prefix.size();
      }
    }
    return found;
  };
  // A used-up queue stays in the table, hence the test for empty. A queued reply goes before a
  // handler, even when it was queued for a prefix and the handler is set for the exact path.
  if (auto* queue = best(queued_); queue && !queue->empty()) {
    Reply reply = std::move(queue->front());
    queue->pop_front();
    return reply;
  }
  if (auto* handler = best(routes_)) {
    // The handler runs unlocked: it may look at the log or queue further replies.
    Handler h = *handler;
    // The handler was copied first because on() may replace the stored one as soon as the lock is
    // released.
    lock.unlock();
    return h(r);
  }
  return Reply::text("no fake route for " + r.method + " " + r.path, 404);
}

std::string FakeHttpsServer::origin(std::string_view host) const {
  std::string h(host);
  if (h.empty()) h = hosts_.empty() ? "127.0.0.1" : hosts_.front();
  return "https://" + h + ":" + std::to_string(port_);
}

std::string FakeHttpsServer::url(std::string_view path, std::string_view host) const {
  return origin(host) + std::string(path);
}

FakeHttpsServer& FakeHttpsServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
  return *this;
}

FakeHttpsServer& FakeHttpsServer::reply(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(mu_);
  queued_[{std::move(method), std::move(path)}].push_back(std::move(reply));
  return *this;
}

std::vector<Received> FakeHttpsServer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

Received FakeHttpsServer::last() const {
  std::lock_guard lock(mu_);
  return log_.empty() ? Received{} : log_.back();
}

std::vector<Received> FakeHttpsServer::requests(std::string_view method,
                                                std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<Received> out;
  for (const auto& r : log_)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

// Counts the whole log, not just requests that arrive after the call, so earlier ones count until
// clear_requests() drops them.
bool FakeHttpsServer::wait_for_requests(std::size_t count,
                                        std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return logged_cv_.wait_for(lock, limit, [&] { return log_.size() >= count; });
}

// Routes and queued replies stay in place.
void FakeHttpsServer::clear_requests() {
  std::lock_guard lock(mu_);
  log_.clear();
}

// Binding finds a free port, and closing the socket without listening leaves a number that refuses
// connections as long as nothing else takes it.
std::uint16_t closed_port() {
  std::uint16_t port = 0;
  ::close(bind_loopback(port));
  return port;
}

}  // namespace brenx::test
