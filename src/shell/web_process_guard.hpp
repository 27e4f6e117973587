#pragma once
// WebKit starts its web and network processes without tying them to the program: when the
// program ends they learn it only through their connection to it, on their main thread, so a web
// process whose main thread is stuck (in a media state change, say) would outlive the program.
// The guard is a small process of the program's own that outlives it just long enough: when the
// program has ended, however it ended (Quit, a crash, SIGKILL), it ends the WebKit processes the
// program told it of. A web process holds nothing to save and ends at once; a network process
// first gets a while to end by itself, writing out what the pages stored.
namespace brenx::shell {

// Starts the guard, once in the life of the process; before WebKit starts any process.
void start_web_process_guard();

// Tells the guard of the WebKit processes this process started that it was not told of yet.
// Cheap enough for every page load.
void guard_web_processes();

}  // namespace brenx::shell
