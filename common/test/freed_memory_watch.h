// Tells whether a byte pattern was still present in heap blocks when they
// were freed. This test binary replaces the global operator new and delete
// so that every block freed while a watch runs is searched before release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace freedwatch {

// Starts counting freed blocks that hold one of the patterns (each at most
// 64 bytes; at most four). Pass a named vector made before the call: a
// temporary would itself be freed inside the watch.
void Start(const std::vector<std::vector<uint8_t>>& patterns);
// Stops the watch; the number of freed blocks that held a pattern.
size_t Stop();

}  // namespace freedwatch
