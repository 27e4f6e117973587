/*
 * Holds the one configuration object, built with its defaults on first use.
 */
#include "common/config.hpp"

namespace brenx {

Config& config() {
  static Config c;
  return c;
}

}  // namespace brenx
