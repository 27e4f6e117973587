/*
 * Declares the two directions of turning aim report structs into JSON and back. Each write
 * overload appends one record to a JsonOut stream, and nested records, optionals and lists are
 * handled by calling write again on the inner value. Readers take a parsed document and one node,
 * and return a Result with the struct or an error. Some nested types, such as Offset and Window,
 * have a writer here but no reader, because their readers are static beside the record that
 * contains them.
 */
#pragma once
// Writers and readers of the aim report's records, shared by the report file and the tests.
#include "aim/store/json_in.hpp"
#include "aim/store/json_out.hpp"
#include "aim/store/report.hpp"

namespace brenx::aim {

void write(JsonOut& o, const Event& e);
void write(JsonOut& o, const Life& l);
void write(JsonOut& o, const Pull& p);
void write(JsonOut& o, const PullCounts& p);
void write(JsonOut& o, const HealthLoss& h);
void write(JsonOut& o, const WeaponTotals& w);
void write(JsonOut& o, const Totals& t);
void write(JsonOut& o, const ShootingError& s);
void write(JsonOut& o, const Outline& x);
void write(JsonOut& o, const Offset& x);
void write(JsonOut& o, const TrackSample& x);
void write(JsonOut& o, const PathPoint& x);
void write(JsonOut& o, const Sight& x);
void write(JsonOut& o, const BulletAim& x);
void write(JsonOut& o, const PreaimSample& x);
void write(JsonOut& o, const Preaim& x);
void write(JsonOut& o, const CrosshairHeight& x);
void write(JsonOut& o, const Window& x);
void write(JsonOut& o, const ContactWeapon& x);
void write(JsonOut& o, const ReportNumbers& x);
void write(JsonOut& o, const RoundHits& x);
void write(JsonOut& o, const Stop& x);
void write(JsonOut& o, const Movement& x);
void write(JsonOut& o, const Crouch& x);
void write(JsonOut& o, const Fight& x);
void write(JsonOut& o, const Won& x);
void write(JsonOut& o, const ReplayAlignment& x);

// An empty optional still writes a value, null, so it can follow a key call. A caller that wants
// the key left out must test the optional before writing the key.
template <class T>
void write(JsonOut& o, const std::optional<T>& v) {
  if (v) write(o, *v);
  else o.null();
}
// An empty vector gives an empty array, which readers can tell apart from null.
template <class T>
void write(JsonOut& o, const std::vector<T>& v) {
  o.arr();
  for (const auto& x : v) write(o, x);
  o.end_arr();
}

Result<Event> read_event(const JDoc& d, const JNode& n);
Result<Life> read_life(const JDoc& d, const JNode& n);
Result<Pull> read_pull(const JDoc& d, const JNode& n);
Result<PullCounts> read_pull_counts(const JDoc& d, const JNode& n);
Result<HealthLoss> read_health_loss(const JDoc& d, const JNode& n);
Result<Totals> read_totals(const JDoc& d, const JNode& n);
Result<ShootingError> read_shooting_error(const JDoc& d, const JNode& n);
// A reader returning an optional accepts JSON null as a success with nothing in it.
Result<std::optional<Outline>> read_outline(const JDoc& d, const JNode& n);
Result<std::optional<Sight>> read_sight(const JDoc& d, const JNode& n);
Result<BulletAim> read_bullet_aim(const JDoc& d, const JNode& n);
Result<std::optional<Preaim>> read_preaim(const JDoc& d, const JNode& n);
Result<std::optional<CrosshairHeight>> read_crosshair_height(const JDoc& d, const JNode& n);
Result<Fight> read_fight(const JDoc& d, const JNode& n);
Result<Won> read_won(const JDoc& d, const JNode& n);
Result<std::optional<ReplayAlignment>> read_replay_alignment(const JDoc& d, const JNode& n);

// A list value read element by element.
template <class F>
auto read_list(F fn) {
  // Wraps an element reader in a function with the same signature as a record reader, so it can go
  // wherever one is expected. fn is captured by value because the returned function outlives this
  // call.
  return [fn](const JDoc& d, const JNode& n) { return get_list(d, n, "list", fn); };
}

}  // namespace brenx::aim
