// Entry points shared by the libFuzzer programs and the corpus regression test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick::dbserver {

// One wire message: parsed, and when well-formed run as a command against a scratch data directory.
void fuzz_wire(const uint8_t* data, size_t size);
// How many inputs of fuzz_wire reached the command layer (so a harness can tell it is not idling).
size_t fuzz_wire_commands_run();
// Two BSON documents, a query-like document and a stored-like document: the matcher, sort keys,
// projections, updates and a pipeline are applied to them.
void fuzz_query(const uint8_t* data, size_t size);

}  // namespace tarnwick::dbserver
