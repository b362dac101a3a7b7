/*
 * Feeds synthetic BGRA frames to the H.264 encoder and checks the result from two sides: what the
 * encoder reports (keyframe flag, targets, quantiser, log lines) and what libavcodec decodes from
 * the same bytes. moving_frame paints a picture from its frame number, encode_ok turns it into an
 * access unit, and split_annex_b, has_idr and Decoder take that unit apart. Encoder and decoder
 * carry state between frames, so access units are decoded in the order they were encoded. The last
 * tests check size fitting, thread count, refused frames and target bounds without decoding.
 */
#include "encode/h264_encoder.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/video_enc_params.h>
}

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/log/capture_sink.hpp"
#include "encode/i420.hpp"
#include "encode/slice_qp.hpp"

namespace halvern::encode {
namespace {

using capture::CapturedFrame;

// A screen-like moving picture: a gradient backdrop with a bright box that
// slides a few pixels a frame.
// With `noisy`, the backdrop is a scrolling hash texture that no budget
// codes at the lowest quantiser.
CapturedFrame moving_frame(std::uint32_t w, std::uint32_t h, std::uint32_t t, bool noisy = false) {
    CapturedFrame f;
    f.width = w;
    f.height = h;
    f.capture_ms = 1000 + t * 33;
    f.data.resize(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &f.data[(std::size_t{y} * w + x) * 4];
            // The box starts at (t * 4) % w: at 640x360 and t = 50 it covers columns 200 to 327
            // and rows 120 to 209. At the right edge it is clipped, not wrapped.
            bool in_box = x >= (t * 4) % w && x < (t * 4) % w + w / 5 && y >= h / 3 && y < h / 3 + h / 4;
            // The shift keeps the top 6 of 32 bits, so n is 0 to 63. In blue below, the ramp plus
            // n wraps at 256: 254 + 10 is stored as 8, which adds hard edges to the texture.
            std::uint32_t n = noisy ? ((x + t * 3) * 2654435761u ^ y * 40503u) >> 26 : 0;
            p[0] = in_box ? 240 : static_cast<std::uint8_t>(x * 255 / w + n);
            p[1] = in_box ? 200 : static_cast<std::uint8_t>(y * 255 / h);
            p[2] = in_box ? 30 : static_cast<std::uint8_t>((x + y) / 8);
            p[3] = 255;
        }
    return f;
}

// The payload points at the NAL header byte inside the access unit's own buffer, so a Nal must not
// outlive that vector.
struct Nal {
    int type;
    std::size_t size;  // without its start code
    const std::uint8_t* payload;
};

std::vector<Nal> split_annex_b(const std::vector<std::uint8_t>& au) {
    std::vector<std::size_t> starts;  // first byte after each start code
    for (std::size_t i = 0; i + 3 <= au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<Nal> nals;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        // A four-byte start code leaves its first zero at the end of the unit before it, which the
        // loop below trims. For 00 00 00 01 67 AA 00 00 00 01 68 the starts are 4 and 10, end goes
        // from 7 to 6, and the first NAL has size 2. The last unit runs to the end of the buffer,
        // untrimmed.
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : au.size();
        while (k + 1 < starts.size() && end > starts[k] && au[end - 1] == 0) --end;
        // The low five bits of the header byte are the NAL type: 0x67 gives 7, a sequence
        // parameter set, and 0x65 gives 5, an IDR slice.
        nals.push_back({au[starts[k]] & 0x1f, end - starts[k], &au[starts[k]]});
    }
    return nals;
}

// libavcodec as a decoder independent of the encoder's own library.
class Decoder {
public:
    Decoder() {
        ctx_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
        // Frame threading would hold pictures back, while decode expects the picture of the packet
        // it has just sent.
        ctx_->thread_count = 1;
        ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        // mean_block_qp depends on this: without the flag the decoded frames carry no quantiser
        // side data and it returns none.
        ctx_->export_side_data |= AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS;
        EXPECT_EQ(avcodec_open2(ctx_, nullptr, nullptr), 0);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~Decoder() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
    }
    // The decoded picture of one access unit, or null.
    const AVFrame* decode(const std::vector<std::uint8_t>& au) {
        packet_->data = const_cast<std::uint8_t*>(au.data());
        packet_->size = static_cast<int>(au.size());
        if (avcodec_send_packet(ctx_, packet_) != 0) return nullptr;
        // The same AVFrame is filled on each call, so a returned picture is good until the next
        // decode or the end of the Decoder.
        return avcodec_receive_frame(ctx_, frame_) == 0 ? frame_ : nullptr;
    }
    [[nodiscard]] int profile() const { return ctx_->profile; }

private:
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

// The mean quantiser of a decoded picture's macroblocks, as the decoder
// read them; none without the exported parameters.
std::optional<double> mean_block_qp(const AVFrame& decoded) {
    const AVFrameSideData* side = av_frame_get_side_data(&decoded, AV_FRAME_DATA_VIDEO_ENC_PARAMS);
    if (side == nullptr) return std::nullopt;
    const auto* par = reinterpret_cast<const AVVideoEncParams*>(side->data);
    if (par->nb_blocks == 0) return par->qp;
    double sum = 0;
    for (unsigned i = 0; i < par->nb_blocks; ++i) {
        // Each block's delta is relative to the picture's base: a base of 30 with deltas 0 and 2
        // gives a mean of 31. The cast is there because the accessor takes a non-const pointer.
        sum += par->qp + av_video_enc_params_block(const_cast<AVVideoEncParams*>(par), i)->delta_qp;
    }
    return sum / par->nb_blocks;
}

// Both pictures are indexed by the source's size, so the decoded one must have that same size,
// with even sides for the chroma planes.
double luma_psnr(const AVFrame& decoded, const CapturedFrame& src) {
    std::vector<std::uint8_t> i420(std::size_t{src.width} * src.height * 3 / 2);
    I420Planes planes{i420.data(), i420.data() + src.width * src.height,
                      i420.data() + src.width * src.height * 5 / 4, src.width, src.width / 2};
    bgra_to_i420(src.data.data(), src.width * 4, src.width, src.height, planes);
    double sum = 0;
    for (std::uint32_t y = 0; y < src.height; ++y)
        for (std::uint32_t x = 0; x < src.width; ++x) {
            double d = double(decoded.data[0][y * decoded.linesize[0] + x]) - i420[y * src.width + x];
            sum += d * d;
        }
    double mse = sum / (double(src.width) * src.height);
    // Identical pictures would divide by zero, so they score 99. A mean squared error of 41 comes
    // to about 32 dB, the floor the first test sets.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

std::unique_ptr<H264Encoder> new_encoder() {
    auto e = H264Encoder::build();
    EXPECT_TRUE(e) << e.error().display();
    return std::move(*e);
}

EncoderOutput encode_ok(H264Encoder& e, const CapturedFrame& f) {
    auto r = e.encode_frame(f);
    EXPECT_TRUE(r) << r.error().display();
    // Success has two layers: the call may fail, or it may succeed with no output for a skipped
    // frame. Either one is recorded here, and the caller goes on with an empty EncoderOutput.
    EXPECT_TRUE(r && *r);
    return r && *r ? std::move(**r) : EncoderOutput{};
}

bool has_idr(const EncoderOutput& out) {
    for (const Nal& n : split_annex_b(out.data))
        if (n.type == 5) return true;
    return false;
}

TEST(H264Encoder, DecodesBackAtTheFittedSizeWithSmallNalsAndGoodQuality) {
    auto enc = new_encoder();
    enc->retarget(1500, 30);
    Decoder dec;
    double worst_psnr = 99;
    for (std::uint32_t t = 0; t < 60; ++t) {
        CapturedFrame f = moving_frame(640, 360, t);
        EncoderOutput out = encode_ok(*enc, f);
        EXPECT_EQ(out.capture_ms, f.capture_ms);
        auto nals = split_annex_b(out.data);
        ASSERT_FALSE(nals.empty());
        for (const Nal& n : nals) {
            EXPECT_LE(n.size, kMaxNalBytes) << "frame " << t;
            if (n.type == 7) {
                EXPECT_EQ(n.payload[1], 66) << "baseline profile in the SPS";
            }
        }
        if (t == 0) {
            EXPECT_TRUE(out.keyframe);
            EXPECT_TRUE(has_idr(out));
        } else {
            EXPECT_FALSE(out.keyframe) << "frame " << t;
        }
        const AVFrame* pic = dec.decode(out.data);
        ASSERT_NE(pic, nullptr) << "frame " << t;
        EXPECT_EQ(pic->width, 640);
        EXPECT_EQ(pic->height, 360);
        // Frames 0 to 9 are left out of the worst value, so a poor start cannot fail the quality
        // floor.
        if (t >= 10) worst_psnr = std::min(worst_psnr, luma_psnr(*pic, f));
    }
    // libavcodec sets constraint flags above the low byte: constrained baseline reads as 578,
    // which is 512 + 66, and the mask leaves 66.
    EXPECT_EQ(dec.profile() & 0xff, 66);
    EXPECT_GE(worst_psnr, 32.0);
    std::printf("luma PSNR at 640x360, 1500 kbps: worst %.2f dB\n", worst_psnr);
    // This OpenH264 may leave the average quantiser at 0, which reads as none.
    EXPECT_LE(enc->stats().value_or(0), kEncoderMaxQp);
}

TEST(H264Encoder, KeyframesAfterSizeChangeRequestAndReplacement) {
    auto enc = new_encoder();
    enc->retarget(2000, 24);
    Decoder dec;
    std::uint32_t t = 0;
    // Captures enc by reference, so after the replacement below it drives the new encoder, while
    // the decoder and t carry on. The null check is a plain if because an ASSERT returns void and
    // would not compile in a lambda that returns a value.
    auto next = [&](std::uint32_t w, std::uint32_t h) {
        EncoderOutput out = encode_ok(*enc, moving_frame(w, h, t++));
        const AVFrame* pic = dec.decode(out.data);
        EXPECT_NE(pic, nullptr);
        if (pic) {
            EXPECT_EQ(pic->width, int(encoder_fit_size(w, h).width));
            EXPECT_EQ(pic->height, int(encoder_fit_size(w, h).height));
        }
        return out;
    };
    EXPECT_TRUE(next(320, 240).keyframe);
    EXPECT_FALSE(next(320, 240).keyframe);
    // A new size is taken in place, starting with an IDR frame, and the
    // targets in force afterwards are the last ones asked for.
    EncoderOutput resized = next(480, 272);
    EXPECT_TRUE(resized.keyframe);
    EXPECT_TRUE(has_idr(resized));
    EXPECT_EQ(enc->bitrate_bps(), 2'000'000u);
    EXPECT_EQ(enc->frame_rate(), 24.0f);
    EXPECT_FALSE(next(480, 272).keyframe);
    enc->request_keyframe();
    EXPECT_TRUE(next(480, 272).keyframe);
    EXPECT_FALSE(enc->keyframe_wanted());
    EXPECT_FALSE(next(480, 272).keyframe);
    // An odd size beyond the bound is resampled to the even size below it.
    EXPECT_TRUE(next(1921, 1081).keyframe);

    // A replacement encoder starts with an IDR frame.
    enc = new_encoder();
    EncoderOutput first = next(480, 272);
    EXPECT_TRUE(first.keyframe);
    EXPECT_TRUE(has_idr(first));
}

TEST(H264Encoder, HigherBudgetGivesMoreBytes) {
    auto total = [](std::uint32_t kbps) {
        auto enc = new_encoder();
        enc->retarget(kbps, 30);
        std::size_t bytes = 0;
        for (std::uint32_t t = 0; t < 30; ++t) bytes += encode_ok(*enc, moving_frame(640, 360, t, true)).data.size();
        return bytes;
    };
    std::size_t low = total(300), high = total(3000);
    EXPECT_GT(high, low * 2) << low << " vs " << high;
}

// A target the encoder cannot reach even at its coarsest quantiser (a
// capacity drop under what the rung's picture needs) leaves OpenH264 in debt
// for the bits it overran by; once the target rises again the encoder has to
// spend it, not hold the old rate for seconds. One that meets its target is
// not started afresh for a rise (that costs a keyframe).
TEST(H264Encoder, ARaisedTargetIsSpentAfterOneTheEncoderCouldNotReach) {
    log::ScopedCapture logs;
    const std::string_view restart =
        "encoder rate control starts afresh: it could not come down to its target, and the bits it overran by would "
        "hold it under the new one";
    std::uint32_t t = 0;
    const auto second = [&](H264Encoder& enc, bool noisy) {
        std::size_t bits = 0;
        bool keyframe = false;
        for (int i = 0; i < 30; ++i, ++t) {
            const EncoderOutput out = encode_ok(enc, moving_frame(640, 360, t, noisy));
            bits += out.data.size() * 8;
            keyframe = keyframe || out.keyframe;
        }
        return std::pair{bits, keyframe};
    };
    auto indebted = new_encoder();
    indebted->retarget(120, 30);
    std::size_t floor = 0;
    // Each round overwrites floor, so it ends as the bits of the fourth second, when the encoder
    // has had time to come down as far as it can.
    for (int s = 0; s < 4; ++s) floor = second(*indebted, true).first;
    ASSERT_GT(floor, 120'000 * 3 / 2) << "the picture must not fit the low target";
    indebted->retarget(3000, 30);
    const auto [first_bits, restarted] = second(*indebted, true);
    // The second after the rise holds the restart's keyframe, so the one following it is measured.
    // The fresh encoder below is likewise judged on its second second, past its opening keyframe.
    const std::size_t after = second(*indebted, true).first;
    EXPECT_TRUE(restarted);
    EXPECT_EQ(logs->count(restart), 1u);
    t = 0;
    auto fresh = new_encoder();
    fresh->retarget(3000, 30);
    second(*fresh, true);
    const std::size_t fresh_bits = second(*fresh, true).first;
    EXPECT_GT(after, fresh_bits * 7 / 10) << "after the rise " << first_bits << ", " << after << " bits a second, at "
                                          << floor << " before; a fresh encoder " << fresh_bits;

    auto meeting = new_encoder();
    meeting->retarget(3000, 30);
    for (int s = 0; s < 3; ++s) second(*meeting, false);
    meeting->retarget(6000, 30);
    EXPECT_FALSE(second(*meeting, false).second);
    // The log has been captured since the first encoder, so a count still at 1 means that neither
    // the fresh encoder nor this one restarted.
    EXPECT_EQ(logs->count(restart), 1u);
}

// OpenH264's own statistics leave the quantiser at 0; the encoder reads it
// from the slice headers, and it agrees with what a decoder finds in the
// picture's macroblocks, higher under a tight target.
TEST(H264Encoder, TheQuantiserIsThePicturesAsADecoderReadsIt) {
    const auto mean_qp = [](std::uint32_t kbps) {
        auto enc = new_encoder();
        enc->retarget(kbps, 30);
        Decoder dec;
        double sum = 0;
        for (std::uint32_t t = 0; t < 30; ++t) {
            const EncoderOutput out = encode_ok(*enc, moving_frame(640, 360, t, true));
            const AVFrame* pic = dec.decode(out.data);
            const auto ours = enc->stats();
            if (pic == nullptr || !ours) {
                ADD_FAILURE() << "frame " << t << ": " << (pic ? "no quantiser read" : "not decoded");
                continue;
            }
            const auto theirs = mean_block_qp(*pic);
            if (!theirs) {
                ADD_FAILURE() << "the decoder exported no quantiser";
                return 0.0;
            }
            // Half a step is what rounding to a whole number can cost: against a decoded mean of
            // 30.4, a reading of 30 passes and 31 does not.
            EXPECT_NEAR(*ours, *theirs, 0.5) << "frame " << t << " at " << kbps << " kbit/s";
            EXPECT_GE(*ours, kEncoderMinQp);
            EXPECT_LE(*ours, kEncoderMaxQp);
            sum += *ours;
        }
        return sum / 30;
    };
    // The quantiser's step size doubles every 6 QP, so a gap of 10 means steps more than three
    // times as coarse at 150 kbit/s.
    EXPECT_GT(mean_qp(150), mean_qp(4000) + 10);
}

// The parameter sets come with the keyframe: a reader that has not seen
// them, or a header cut short or garbled, gives no quantiser and keeps
// what it knew.
TEST(SliceQp, NoQuantiserWithoutTheParameterSetsOrAWholeHeader) {
    auto enc = new_encoder();
    const EncoderOutput key = encode_ok(*enc, moving_frame(320, 180, 0, true));
    const EncoderOutput delta = encode_ok(*enc, moving_frame(320, 180, 1, true));
    ASSERT_TRUE(key.keyframe);
    ASSERT_FALSE(delta.keyframe);

    SliceQpReader fresh;
    EXPECT_FALSE(fresh.read(delta.data));
    EXPECT_FALSE(fresh.read({}));
    // An IDR slice (0x65) and a slice that ends at its header byte (0x41), with no parameter sets.
    // The one bits after 0x65 each read as the Exp-Golomb value 0, so the slice names picture
    // parameter set 0, which this reader has not seen.
    const std::vector<std::uint8_t> noise = {0, 0, 1, 0x65, 0xff, 0xff, 0xff, 0, 0, 1, 0x41};
    EXPECT_FALSE(fresh.read(noise));

    SliceQpReader reader;
    const auto from_key = reader.read(key.data);
    ASSERT_TRUE(from_key);
    EXPECT_TRUE(reader.read(delta.data));
    // The keyframe cut inside its first slice header: only the parameter
    // sets are whole.
    std::vector<std::uint8_t> cut(key.data.begin(), key.data.end());
    for (const Nal& n : split_annex_b(key.data)) {
        if (n.type == 5) {
            // Keeps the NAL header byte and one byte of slice header. That cannot reach
            // slice_qp_delta: in an IDR slice the first macroblock, slice type, parameter set id
            // and frame number alone take at least 1 + 3 + 1 + 4 = 9 bits.
            cut.resize(static_cast<std::size_t>(n.payload - key.data.data()) + 2);
            break;
        }
    }
    EXPECT_FALSE(reader.read(cut));
    // The failed read must leave no trace: the whole keyframe still gives the same value.
    EXPECT_EQ(reader.read(key.data), from_key);
}

TEST(H264Encoder, FittedSizes) {
    struct Case {
        std::uint32_t w, h, want_w, want_h;
    };
    // Sizes fit within 3840x2160, keep their shape and round down to even. 3841x2160 scales to a
    // height of 2159.4, so 2158; 2160x3840 scales to a width of 1215, so 1214. The largest 32-bit
    // sides catch scaling done in 32 bits, where the products overflow, and the 2-pixel height
    // catches a side that shrinks to 0.
    const Case cases[] = {
        {3841, 2160, 3840, 2158}, {5120, 1440, 3840, 1080}, {2160, 3840, 1214, 2160}, {1921, 1081, 1920, 1080},
        {3840, 2160, 3840, 2160}, {2, 2, 2, 2},             {4294967295u, 4294967295u, 2160, 2160},
        {4294967295u, 2, 3840, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encoder_fit_size(c.w, c.h), (capture::FrameSize{c.want_w, c.want_h})) << c.w << "x" << c.h;
    }
}

TEST(H264Encoder, ThreadsAreHalfTheProcessorsWithinOneToFour) {
    // Halves round down, so 3 gives 1. Zero is what std::thread::hardware_concurrency returns when
    // the count is unknown, and it still has to give one thread.
    const std::pair<unsigned, std::uint16_t> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {6, 3}, {8, 4}, {64, 4}};
    for (auto [cpus, want] : cases) EXPECT_EQ(encoder_thread_count(cpus), want) << cpus;
}

TEST(H264Encoder, BadFramesAndQueriesBeforeTheFirstFrame) {
    log::ScopedCapture logs;
    auto enc = new_encoder();
    EXPECT_FALSE(enc->stats().has_value());
    EXPECT_EQ(enc->max_qp(), 46u);
    // A side under 2 pixels is a skip, not an error: the call succeeds and the optional inside is
    // empty.
    for (auto [w, h] : {std::pair{1u, 100u}, std::pair{100u, 1u}, std::pair{0u, 0u}}) {
        CapturedFrame f;
        f.width = w;
        f.height = h;
        f.data.resize(std::size_t{w} * h * 4);
        auto r = enc->encode_frame(f);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_value());
    }
    EXPECT_EQ(logs->count("frame too small to encode; skipped"), 3u);

    CapturedFrame short_frame = moving_frame(64, 64, 0);
    short_frame.data.resize(64 * 64 * 4 - 1);
    auto r = enc->encode_frame(short_frame);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "frame buffer too small: 16383 < 16384 (64x64)");

    // The skipped and refused frames above do not count as a first frame, so this request finds
    // nothing to force.
    enc->request_keyframe();
    EXPECT_TRUE(encode_ok(*enc, moving_frame(64, 64, 0)).keyframe);
    EXPECT_EQ(logs->count("keyframe request before the first frame: nothing to force"), 1u);
}

TEST(H264Encoder, AnOwedKeyframeSurvivesAFailedFrame) {
    auto enc = new_encoder();
    // Two good frames go first, so that the keyframe expected at the end cannot be the stream's
    // opening one.
    encode_ok(*enc, moving_frame(64, 64, 0));
    encode_ok(*enc, moving_frame(64, 64, 1));
    enc->request_keyframe();
    CapturedFrame bad = moving_frame(64, 64, 2);
    bad.data.resize(10);
    ASSERT_FALSE(enc->encode_frame(bad));
    EXPECT_TRUE(enc->keyframe_wanted());
    EXPECT_TRUE(encode_ok(*enc, moving_frame(64, 64, 3)).keyframe);
    EXPECT_FALSE(enc->keyframe_wanted());
}

TEST(H264Encoder, RetargetClampsAndKeepsADeadband) {
    log::ScopedCapture logs;
    auto enc = new_encoder();
    enc->retarget(119, 0);
    EXPECT_EQ(enc->bitrate_bps(), 120'000u);
    EXPECT_EQ(enc->frame_rate(), 1.0f);
    enc->retarget(119, 0);
    EXPECT_EQ(logs->count("encoder target clamped to its bounds"), 1u);
    enc->retarget(12001, 121);
    EXPECT_EQ(enc->bitrate_bps(), 12'000'000u);
    EXPECT_EQ(enc->frame_rate(), 120.0f);
    // Going from below the lower bounds to above the upper ones is still one spell outside, so the
    // warning is not repeated until a target inside the bounds ends it.
    EXPECT_EQ(logs->count("encoder target clamped to its bounds"), 1u);

    enc->retarget(1000, 30);
    EXPECT_EQ(logs->count("encoder target back inside its bounds"), 1u);
    struct Step {
        std::uint32_t kbps, fps, want_bps;
        float want_fps;
    };
    // The steps build on each other. A bitrate change under 5% is ignored: 1049 and 951 are 4.9%
    // from 1000, while 1050 is taken. 1060 is then measured against 1050, the target in force, and
    // ignored, though its frame rate of 45 is taken: the rate has no deadband here.
    const Step steps[] = {{1049, 30, 1'000'000, 30}, {951, 30, 1'000'000, 30}, {1050, 30, 1'050'000, 30},
                          {1050, 31, 1'050'000, 31}, {1060, 45, 1'050'000, 45}};
    for (const Step& s : steps) {
        enc->retarget(s.kbps, s.fps);
        EXPECT_EQ(enc->bitrate_bps(), s.want_bps) << s.kbps << "/" << s.fps;
        EXPECT_EQ(enc->frame_rate(), s.want_fps) << s.kbps << "/" << s.fps;
    }
}

}  // namespace
}  // namespace halvern::encode
