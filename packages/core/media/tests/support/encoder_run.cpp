#include "support/encoder_run.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "support/xorshift.hpp"

namespace bv::media::testing {

EncoderRun::EncoderRun(const EncoderSettings& s) : events_(Channel<std::uint32_t>::make().second) {
    auto [tx, rx] = Channel<std::uint32_t>::make();
    events_ = std::move(rx);
    auto created = H264Encoder::create(s, [tx = std::move(tx)](std::uint32_t t) { return tx.send(t); });
    if (!created) {
        std::fprintf(stderr, "encoder run: %s\n", created.error().display().c_str());
        std::abort();
    }
    encoder_.emplace(std::move(created->encoder));
    refused_ = std::move(created->refused);
}

void EncoderRun::handle_next() {
    auto got = events_.receive(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    if (got.status != Channel<std::uint32_t>::Status::Value) {
        std::fprintf(stderr, "encoder run: no event from the encoder\n");
        std::abort();
    }
    auto out = encoder_->handle_event(*got.value);
    if (!out) {
        std::fprintf(stderr, "encoder run: %s\n", out.error().display().c_str());
        std::abort();
    }
    if (*out) outputs_.push_back(std::move(**out));
}

void EncoderRun::submit(const AVFrame& nv12, std::int64_t sample_time, std::int64_t duration) {
    while (encoder_->input_credits() == 0) handle_next();
    if (auto ok = encoder_->encode(nv12, sample_time, duration); !ok) {
        std::fprintf(stderr, "encoder run: %s\n", ok.error().display().c_str());
        std::abort();
    }
}

const std::vector<EncodedFrame>& EncoderRun::wait_outputs(std::size_t count) {
    while (outputs_.size() < count) handle_next();
    return outputs_;
}

void moving_picture(AVFrame& f, int k) {
    if (av_frame_make_writable(&f) < 0) std::abort();
    XorShift next{0x9e3779b9u * std::uint32_t(k + 1)};
    int band_top = (f.height / 4 + 8 * k) % (f.height - f.height / 4);
    for (int y = 0; y < f.height; ++y) {
        std::uint8_t* row = f.data[0] + std::ptrdiff_t(y) * f.linesize[0];
        bool fresh = y >= band_top && y < band_top + f.height / 4;
        for (int x = 0; x < f.width; ++x) {
            if (fresh) {
                row[x] = std::uint8_t(16 + next() % 220);
            } else {
                int bx = (x + 6 * k) / 16, by = y / 16;
                row[x] = std::uint8_t(16 + (bx * 37 + by * 91 + (bx ^ by) * 13) % 220);
            }
        }
    }
    for (int y = 0; y < f.height / 2; ++y) {
        std::uint8_t* row = f.data[1] + std::ptrdiff_t(y) * f.linesize[1];
        for (int x = 0; x < f.width; x += 2) {
            int bx = (x + 6 * k) / 16;
            row[x] = std::uint8_t(96 + (bx * 7 + y) % 64);
            row[x + 1] = std::uint8_t(96 + (bx * 11 + y / 3) % 64);
        }
    }
}

}  // namespace bv::media::testing
