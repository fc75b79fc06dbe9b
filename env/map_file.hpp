#pragma once

#include <string>

namespace scoutgrid {

// Reads up to one plane (4096 bytes) of a raw little-endian float32 map file straight into the
// plane; bytes the file lacks keep their value. Returns false when the file cannot be opened.
bool read_map_file(const std::string &path, float *plane);

}  // namespace scoutgrid
