// libFuzzer entry point for the message parser and command layer.
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarnwick::dbserver::fuzz_wire(data, size);
  return 0;
}
