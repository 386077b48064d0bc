// A tiny plug-in for the library loading test.

extern "C" __attribute__((visibility("default"))) int VarnelTestPluginAnswer() {
    return 42;
}
