// A shared library without the decompressor's entry point: the loader must refuse it.
extern "C" __attribute__((visibility("default"))) int not_the_decompressor() { return 1; }
