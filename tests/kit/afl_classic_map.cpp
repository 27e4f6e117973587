// Persistent mode under afl-g++. Debian's afl++ instruments g++'s output only in its classic
// mode, whose code brings its own fork server and map and cannot run persistent mode, so the fuzz
// programs link afl's runtime for that mode as well (tests/CMakeLists.txt). This hands the classic
// instrumentation the runtime's map before any instrumented code runs: that code then neither maps
// the memory a second time nor starts its own fork server, and the runtime's fork server drives
// the persistent loop.
//
// The function lies outside the .text section, so afl's assembler pass leaves this file as it is
// and adds no symbols of its own to it: the name below is the runtime's map.
extern "C" unsigned char* __afl_area_ptr;         // the runtime's map
extern "C" unsigned char* __afl_global_area_ptr;  // where the classic instrumentation looks first

// After the runtime's earliest constructor, which maps the memory, and before the ordinary ones,
// which are instrumented.
__attribute__((constructor(101), section("afl_classic_map"))) static void share_afl_map() {
  __afl_global_area_ptr = __afl_area_ptr;
}
