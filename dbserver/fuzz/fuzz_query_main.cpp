// libFuzzer entry point for the query matcher, sort keys, projections and updates.
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarnwick::dbserver::fuzz_query(data, size);
  return 0;
}
