#pragma once
// The HUD reader's working state turned into its checkpoint snapshot (`ReaderState`, kept by the
// store) and back. A long reading is stopped whenever a match starts; it resumes from the snapshot
// exactly where it stopped.
#include <cstdint>

#include "aim/observe.hpp"
#include "aim/store/progress.hpp"
#include "aim/store/reader_state.hpp"
#include "aim/weapon.hpp"
#include "common/error.hpp"

namespace brenx::aim {

ReaderState build_reader_state(const HudReader& r);
// The live state again, or an error when the state is not consistent or names a weapon the
// tables do not know.
Result<HudReader> restore_reader_state(const ReaderState& s, const HudTables& tables);

// Stores the live state in the checkpoint.
void checkpoint_hud_reader(Progress& p, const HudReader& r);
// The live state to continue from. When the checkpoint's HUD state cannot be read or restored,
// the whole checkpoint is replaced by a fresh one (same file size) and reading starts over.
HudReader resume_hud_reader(Progress& p, std::uint32_t fps, const HudTables& tables);

}  // namespace brenx::aim
