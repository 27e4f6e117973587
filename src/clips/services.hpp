#pragma once
// The clip library's side of the sync's clip cutter (sync/services.hpp): cutting, sidecars and
// the raw recordings folder, installed once at start-up.
#include <memory>

#include "clips/sidecar.hpp"
#include "sync/services.hpp"

namespace brenx {

// The sidecar fields the clip cutting after a sync owns, and a record made of them alone.
ClipFacts clip_facts(const ClipMeta& meta);
ClipMeta clip_meta_of(const ClipFacts& facts);

std::shared_ptr<ClipCutter> clip_library_cutter();

// Puts the clip library's cutter into the sync's services.
void install_clip_services();

}  // namespace brenx
