#pragma once
// The picture geometry and colour of an edited clip: the output size, the crop to a narrower
// aspect, and the fixed colour looks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brenx {

// (width, height) of the rendered picture for an aspect and a source size.
std::pair<std::uint32_t, std::uint32_t> output_size(std::string_view aspect, std::uint32_t width,
                                                    std::uint32_t height);

// Crops the full height to an even width of aspect a:b at fraction x of the spare width, then
// scales to W x H and sharpens lightly.
std::string crop_width_filter(std::uint32_t a, std::uint32_t b, double x, std::uint32_t W,
                              std::uint32_t H);

// The three base looks; any other name is handed to extra_look_filter.
std::optional<std::string> look_filter(std::string_view look);
std::optional<std::string> extra_look_filter(std::string_view look);

}  // namespace brenx
