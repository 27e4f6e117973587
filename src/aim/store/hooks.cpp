/*
 * Holds the replaceable answers the aim store asks for, and hands the store's own functions to the
 * core. The core reaches the queue through the std::function members filled here.
 */
#include "aim/store/hooks.hpp"

#include "aim/store/queue.hpp"
#include "app/paths.hpp"
#include "app/services.hpp"

namespace brenx::aim {

namespace {

AimHooks defaults() {
  AimHooks h;
  // Until Film puts its own answer here at start-up, it never keeps a recording.
  h.film_keeps_recording = [](const std::filesystem::path&, std::string_view) { return false; };
  h.free_disk_bytes = [](const std::filesystem::path& folder) { return brenx::free_disk_bytes(folder); };
  return h;
}

}  // namespace

// Built on the first call and kept until the program ends, so a reset assigns new members and
// references already taken stay valid.
AimHooks& aim_hooks() {
  static AimHooks h = defaults();
  return h;
}

void reset_aim_hooks() { aim_hooks() = defaults(); }

void install_aim_store_services() {
  auto& core = core_services();
  core.reading_job_present = [] { return reading_job().has_value(); };
  core.enqueue_recording = [](const std::filesystem::path& data, const Pending& rec) {
    return enqueue_recording(data, rec);
  };
  core.release_aim_job = [](const std::filesystem::path& data, std::string_view rec) {
    return release_aim_job(data, rec);
  };
}

}  // namespace brenx::aim
