#pragma once
// Errors that input or the outside world can cause travel as values. An Error keeps the chain of
// contexts it passed through, outermost first, so a log line can show the whole story while an IPC
// reply shows only the outermost sentence.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brenx {

// What kind of failure this is, for callers that must tell a refused service call or a cancel
// from any other failure. Most errors are Kind::Other.
enum class ErrorKind : std::uint8_t {
  Other,
  Api,        // the maker's service refused the call; status() holds the HTTP status
  Riot,       // a Riot service refused the call; status() holds the HTTP status
  Cancelled,  // the work was cancelled on purpose
  // Transport failures of the HTTPS client (common/http.hpp); the message names the address.
  Unreachable,  // no connection could be made (host not found, refused, TLS refused, connect limit)
  Timeout,      // the time limit of the exchange ran out
  Transport,    // the connection broke off after it was made
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  Error(ErrorKind kind, std::uint16_t status, std::string message)
      : kind_(kind), status_(status) {
    chain_.push_back(std::move(message));
  }

  // Adds an outer context ("writing the project"); the cause stays behind it.
  Error& context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  // The outermost sentence: what an IPC reply shows.
  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // The innermost sentence: the original cause.
  const std::string& root() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.back();
  }
  // "{context}: {cause}" through the whole chain: what a log line shows.
  std::string full() const {
    std::string out;
    for (const auto& part : chain_) {
      if (!out.empty()) out += ": ";
      out += part;
    }
    return out;
  }
  const std::vector<std::string>& chain() const { return chain_; }

  ErrorKind kind() const { return kind_; }
  std::uint16_t status() const { return status_; }
  bool is_api() const { return kind_ == ErrorKind::Api; }
  bool is_riot() const { return kind_ == ErrorKind::Riot; }
  bool is_cancelled() const { return kind_ == ErrorKind::Cancelled; }

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_ = ErrorKind::Other;
  std::uint16_t status_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Adds context to a failed result on its way up; a success passes through.
template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
  if (!r) r.error().context(std::move(outer));
  return r;
}

}  // namespace brenx
