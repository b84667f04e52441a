#pragma once

// Layout of a flash data file, as far as the tool reads it:
//
//   lead-in | start tag | head (8) | image | tail (8) | end tag | rest
//
// The image's place and length follow from the positions of the two tags
// alone; nothing else in the file is read.

#include <cstddef>
#include <span>
#include <string_view>

// Bytes between the end of the start tag and the image.
inline constexpr std::size_t headLength = 8;
// Bytes between the image and the end tag.
inline constexpr std::size_t tailLength = 8;

// Offset of the first occurrence of `pattern` in `buffer`, compared byte for
// byte; `buffer.size()` when there is none.
std::size_t findPattern(std::span<const char> buffer, std::string_view pattern);
