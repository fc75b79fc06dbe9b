#include "env/map_file.hpp"

#include <fstream>

#include "env/constants.hpp"

namespace scoutgrid {

bool read_map_file(const std::string &path, float *plane) {
    // The operating system would silently cut a path at an embedded NUL and open another file.
    if (path.find('\0') != std::string::npos) {
        return false;
    }
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        return false;
    }
    file.read(reinterpret_cast<char *>(plane), FLAT_MAP_SIZE * sizeof(float));
    return true;
}

}  // namespace scoutgrid
