#pragma once
// WebKit learns the id of each process it starts from the process itself: one of the new
// process's first steps is to send its credentials over a socket of their own. When that socket
// closes before they came, because the new process was ended within its first moments (the
// out-of-memory killer while memory is still short, an engine that dies at its start), the engine
// ends the whole program (g_error in its process launcher), taking a recording, the match watcher
// and the sync with it. This layer keeps the program alive through such an end.
namespace brenx::shell {

// Makes sure the layer is part of the program; cheap, and safe to call more than once. Called
// before the first web view.
void keep_early_web_process_ends_survivable();

}  // namespace brenx::shell
