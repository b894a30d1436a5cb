#pragma once
// The controller's H.264 decoder: libavcodec's software decoder set for low
// delay (no frame threads, so each frame in gives its picture out at once)
// and for strictness (a damaged frame is an error rather than a concealed
// picture, so the host is asked for a key frame), and the conversion of its
// pictures into RGBA.

#include <bv/media/av.hpp>
#include <bv/media/error.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bv::media {

// The text of a picture that does not hold its own size.
inline constexpr const char* frame_too_small_text = "the decoded frame is smaller than its size";

struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

class H264Decoder {
public:
    H264Decoder(H264Decoder&&) noexcept = default;
    H264Decoder& operator=(H264Decoder&&) noexcept = default;
    ~H264Decoder() = default;

private:
    H264Decoder() = default;
    friend MediaResult<H264Decoder> create_h264_decoder(std::uint32_t, std::uint32_t);
    friend MediaResult<std::vector<FramePtr>> decode_sample(H264Decoder&, std::span<const std::uint8_t>, std::int64_t);
    CodecContextPtr context_;
    PacketPtr packet_;
};

// The size is a hint for the first allocations; the stream's own size wins.
MediaResult<H264Decoder> create_h264_decoder(std::uint32_t width, std::uint32_t height);

// Decodes one frame (an access unit) stamped with `sample_time` (100 ns
// units) and gives every picture it completed, possibly none (an empty
// frame, parameter sets alone, or pictures before the first key frame).
MediaResult<std::vector<FramePtr>> decode_sample(H264Decoder& decoder, std::span<const std::uint8_t> frame,
                                                 std::int64_t sample_time);

// Converts a decoded picture into `rgba` and gives its published size (the
// visible size, each side rounded down to even). A picture that is not
// 4:2:0 or does not hold its size is an error; `rgba` is then unchanged.
MediaResult<PictureSize> read_decoded_frame(const AVFrame& picture, std::vector<std::uint8_t>& rgba);

}  // namespace bv::media
