#pragma once

#include <cstddef>
#include <string_view>

// The tag search as the file format defines it: every position in order, the
// whole pattern compared at each. The fast search must always agree with it.
inline std::size_t referenceScan(std::string_view buffer, std::string_view pattern)
{
    if (buffer.size() < pattern.size()) {
        return buffer.size();
    }
    for (std::size_t position = 0; position + pattern.size() <= buffer.size(); ++position) {
        if (buffer.compare(position, pattern.size(), pattern) == 0) {
            return position;
        }
    }
    return buffer.size();
}
