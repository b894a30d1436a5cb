// Chunks of one incoming video stream, as [u16 length][chunk] records.
#include <bv/net/video_format.hpp>
#include <cstdlib>

using namespace bv::net;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

// Feeds every record to one reassembly state and checks the three outcomes: an error, a frame
// still incomplete, or a finished frame.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView in(data, size);
    VideoReassembly state;
    while (in.size() >= 2) {
        // A length beyond the input is cut to what remains: a prefix of 10 with 4 bytes left gives
        // a 4-byte chunk. Each round consumes at least the prefix, so the loop ends.
        const std::size_t n = std::min<std::size_t>(bv::base::get_be<std::uint16_t>(in), in.size() - 2);
        const ByteView chunk = in.subspan(2, n);
        in = in.subspan(2 + n);

        const VideoReassembly before = state;
        auto result = reassemble_video(state, chunk);
        if (!result) {
            // A refused chunk must leave the state as it was.
            check(state.in_progress == before.in_progress && state.last_completed == before.last_completed);
            state = {};  // the controller ends the stream on any error
            continue;
        }
        if (!*result) {
            check(state.in_progress && state.in_progress->payload.size() <= max_video_frame_size);
            continue;
        }
        const VideoFrame& frame = **result;
        check(frame.payload.size() <= max_video_frame_size);
        // Frame ids must rise strictly within a stream; the first frame may have any id.
        check(!before.last_completed || frame.frame_id > *before.last_completed);
        check(state.last_completed == frame.frame_id && !state.in_progress);

        // Splitting the frame again and reassembling it gives the same frame.
        VideoReassembly again;
        std::optional<VideoFrame> rebuilt;
        for (const Bytes& c :
             split_video_frame(frame.payload, frame.timestamp, frame.frame_id, frame.key_frame)) {
            // A frame completed before the last chunk would fail here, on the next chunk.
            check(!rebuilt);
            auto r = reassemble_video(again, c);
            check(r.has_value());
            rebuilt = std::move(*r);
        }
        check(rebuilt == frame);
    }
    return 0;
}
