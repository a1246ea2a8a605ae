// Writing a generated file whole, for the build-time programs that write the header, the
// linker's list of names and the type stubs from the tables.
#pragma once

#include <cstdio>
#include <string>

namespace vezor {

// Writes `text` to `path`, replacing what was there; false when any step fails.
inline bool writeFile(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace vezor
