// A stand-in for the game engine vendor's decompressor library, built only for tests: it exports
// the same entry point, refuses any call whose arguments differ from what the replay reader must
// pass (fuzz-safe, no CRC check, quiet, no dictionary, callback or decoder memory, unthreaded),
// and "decompresses" by XOR-ing each byte with 0x5A, so a test can tell it was really called.
// Built with BRENX_FAKE_OODLE_REFUSES it loads the same way and refuses every chunk, as a wrong or
// broken copy of the vendor's library does.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) std::intptr_t OodleLZ_Decompress(
    const void* comp, std::intptr_t comp_size, void* raw, std::intptr_t raw_size, int fuzz_safe,
    int check_crc, int verbosity, void* dict_base, std::intptr_t dict_size, void* callback,
    void* callback_data, void* decoder_memory, std::intptr_t decoder_memory_size,
    int thread_phase) {
  if (!comp || !raw || comp_size <= 0 || raw_size <= 0) return 0;
  if (fuzz_safe != 1 || check_crc != 0 || verbosity != 0 || dict_base || dict_size != 0 ||
      callback || callback_data || decoder_memory || decoder_memory_size != 0 || thread_phase != 3)
    return 0;
#ifdef BRENX_FAKE_OODLE_REFUSES
  return 0;
#endif
  // The output must arrive zeroed, as the reader promises.
  auto* out = static_cast<std::uint8_t*>(raw);
  for (std::intptr_t i = 0; i < raw_size; ++i)
    if (out[i] != 0) return 0;
  const auto* in = static_cast<const std::uint8_t*>(comp);
  const std::intptr_t n = comp_size < raw_size ? comp_size : raw_size;
  for (std::intptr_t i = 0; i < n; ++i) out[i] = in[i] ^ 0x5A;
  return comp_size;
}
