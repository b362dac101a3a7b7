/*
 * Turns captured 4-byte-per-pixel frames into H.264 through OpenH264. `encode_frame` fits the
 * picture to even sides within the limits, converts it to I420, starts or resizes the library
 * encoder when needed, and gathers the NAL units into one buffer. `retarget` and
 * `request_keyframe` come between frames; what cannot be done at once is left in flags that the
 * next frame acts on. `note_output` measures each second of output, and `retarget` uses that
 * measure to decide whether the rate control must start over. Nothing here locks, so calls on one
 * encoder must not overlap.
 */
#include "encode/h264_encoder.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/log/log.hpp"
#include "capture/capturer/frame_scaler.hpp"
#include "encode/i420.hpp"
#include "encode/scale.hpp"
#include "encode/slice_qp.hpp"

namespace halvern::encode {
namespace {

constexpr const char* kTarget = "halvern_encode";
// The rate and frame rate the library is started with. They equal the initial values of
// `bitrate_bps_` and `frame_rate_` and have to stay equal to them.
constexpr std::uint32_t kFixedBitrateBps = 1'500'000;
constexpr float kFixedFrameRate = 30.0f;
// 100 seconds at 30 frames a second, so in practice keyframes come mainly from requests, size
// changes and restarts.
constexpr std::uint32_t kIntraPeriod = 3000;
// Far above the highest target `retarget` lets through (12 Mbit/s), so the layer's maximum does
// not hold a target down once `reapply_targets` has set it.
constexpr int kMaxSpatialBitrateBps = 100'000'000;

std::string size_text(capture::FrameSize s) { return fmt::format("{}x{}", s.width, s.height); }

base::Error openh264_error(std::string_view call, int rc) {
    return base::Error(fmt::format("OpenH264 {} refused ({})", call, rc));
}

}  // namespace

struct H264Encoder::State {
    // Filled by `EncodeFrame`. Its layer pointers lead into the library's own buffers, which the
    // next call reuses, so the bytes are copied out within the same frame.
    SFrameBSInfo bitstream{};
    // Reused while the fitted size of an oversized or odd source stays.
    std::vector<std::uint8_t> downscale_buffer;
    std::optional<capture::FrameSize> downscale_size;
    // The converted picture, kept between frames: OpenH264 copies it in, so
    // a fresh zero-filled buffer per frame would only cost page faults.
    std::vector<std::uint8_t> i420;
    // The last picture's quantiser as its slice headers give it, for when
    // the library's statistics leave it at 0.
    SliceQpReader qp_reader;
    std::optional<std::uint32_t> slice_qp;
};

capture::FrameSize encoder_fit_size(std::uint32_t width, std::uint32_t height) {
    if (width <= MAX_ENCODE_WIDTH && height <= MAX_ENCODE_HEIGHT) {
        // Clearing the lowest bit rounds an odd side down: 1367x769 becomes 1366x768. A side of 1
        // would become 0, hence the floor of 2.
        return {std::max<std::uint32_t>(width & ~1u, 2), std::max<std::uint32_t>(height & ~1u, 2)};
    }
    // The tighter side sets the scale for both. For 5120x1440 the ratios are 0.75 and 1.5, so 0.75
    // wins and the sides come to 3840 and 1080.
    double s = std::min(static_cast<double>(MAX_ENCODE_WIDTH) / width, static_cast<double>(MAX_ENCODE_HEIGHT) / height);
    return {capture::even_side(width * s), capture::even_side(height * s)};
}

std::uint16_t encoder_thread_count(unsigned processors) {
    unsigned half = processors / 2;
    // A count of 0 (unknown) or 1 still gives one thread; 6 processors give 3 and 16 give 4.
    if (half == 0 || half > 65'535) return 1;
    return static_cast<std::uint16_t>(std::min(half, 4u));
}

unsigned affinity_processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // 0 stands for a failed call, for example where the kernel's processor mask is larger than
    // `cpu_set_t`, and `encoder_thread_count` turns it into one thread.
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

// Expects `p` to hold the library's defaults already, since it sets only some fields. It writes
// the fixed starting rate and frame rate, at start and at each size change alike, so the targets
// in force have to be put back afterwards by `reapply_targets`.
void fill_encoder_params(SEncParamExt& p, capture::FrameSize size, std::uint16_t threads) {
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = static_cast<int>(size.width);
    p.iPicHeight = static_cast<int>(size.height);
    p.iTargetBitrate = static_cast<int>(kFixedBitrateBps);
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = kFixedFrameRate;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = static_cast<int>(size.width);
    layer.iVideoHeight = static_cast<int>(size.height);
    layer.fFrameRate = kFixedFrameRate;
    layer.iSpatialBitrate = static_cast<int>(kFixedBitrateBps);
    layer.iMaxSpatialBitrate = static_cast<int>(kFixedBitrateBps);
    layer.uiProfileIdc = PRO_BASELINE;
    // The slice limit and the NAL limit below use the same constant and should change together.
    layer.sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
    layer.sSliceArgument.uiSliceSizeConstraint = kMaxNalBytes;
    p.uiMaxNalSize = kMaxNalBytes;
    p.iComplexityMode = MEDIUM_COMPLEXITY;
    p.uiIntraPeriod = kIntraPeriod;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    // Rate control may not drop pictures, and the quantiser stops at `kEncoderMaxQp`. A picture
    // too costly for the target therefore overruns it, which is what `note_output` watches for.
    p.bEnableFrameSkip = false;
    p.iMaxQp = static_cast<int>(kEncoderMaxQp);
    p.iMinQp = static_cast<int>(kEncoderMinQp);
    p.bEnableLongTermReference = false;
    p.iLtrMarkPeriod = 30;
    p.iMultipleThreadIdc = threads;
    // The field disables the filter, so 0 keeps deblocking on.
    p.iLoopFilterDisableIdc = 0;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = false;
    p.bEnableAdaptiveQuant = false;
    // Without scene change detection the library adds no keyframes of its own at a cut.
    p.bEnableSceneChangeDetect = false;
}

H264Encoder::H264Encoder(ISVCEncoder* api, std::uint16_t threads)
    : state_(std::make_unique<State>()), api_(api), intra_period_(kIntraPeriod), threads_(threads) {}

H264Encoder::~H264Encoder() {
    if (api_ == nullptr) return;
    // Only an encoder that was started is shut down, but the library object is destroyed in either
    // case.
    if (initialised_size_) api_->Uninitialize();
    WelsDestroySVCEncoder(api_);
}

base::Result<std::unique_ptr<H264Encoder>> H264Encoder::build() {
    std::uint16_t threads = encoder_thread_count(affinity_processor_count());
    ISVCEncoder* api = nullptr;
    int rc = WelsCreateSVCEncoder(&api);
    if (rc != 0 || api == nullptr) {
        return base::fail(openh264_error("WelsCreateSVCEncoder", rc).context("init OpenH264 encoder"));
    }
    // From here the destructor owns `api`. The library encoder is not started yet, because it
    // needs the first frame's size.
    std::unique_ptr<H264Encoder> encoder(new H264Encoder(api, threads));
    HLOG_DEBUG(kTarget, "openh264 encoder built", {"bitrate_kbps", kFixedBitrateBps / 1000}, {"fps", 30},
               {"gop_frames", kIntraPeriod}, {"threads", threads}, {"qp_min", kEncoderMinQp},
               {"qp_max", kEncoderMaxQp});
    return encoder;
}

base::Result<std::unique_ptr<VideoEncoder>> make_encoder() {
    auto built = H264Encoder::build();
    if (!built) return std::unexpected(built.error());
    return std::unique_ptr<VideoEncoder>(std::move(*built));
}

// Only marks the ask, so several requests before the next frame cost one keyframe.
void H264Encoder::request_keyframe() { keyframe_wanted_flag_ = true; }

base::Result<void> H264Encoder::initialise(capture::FrameSize size) {
    SEncParamExt params;
    std::memset(&params, 0, sizeof(params));
    if (int rc = api_->GetDefaultParams(&params); rc != 0) return base::fail(openh264_error("GetDefaultParams", rc));
    fill_encoder_params(params, size, threads_);
    if (int rc = api_->InitializeExt(&params); rc != 0) return base::fail(openh264_error("InitializeExt", rc));
    int trace = 0;
    if (int rc = api_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace); rc != 0) {
        return base::fail(openh264_error("SetOption(ENCODER_OPTION_TRACE_LEVEL)", rc));
    }
    int format = videoFormatI420;
    if (int rc = api_->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0) {
        return base::fail(openh264_error("SetOption(ENCODER_OPTION_DATAFORMAT)", rc));
    }
    // Set last: if a step above fails, the encoder still counts as not started and the next frame
    // tries again.
    initialised_size_ = size;
    return {};
}

base::Result<void> H264Encoder::take_size(capture::FrameSize size) {
    if (!initialised_size_) return initialise(size);
    SEncParamExt params;
    std::memset(&params, 0, sizeof(params));
    if (int rc = api_->GetDefaultParams(&params); rc != 0) return base::fail(openh264_error("GetDefaultParams", rc));
    fill_encoder_params(params, size, threads_);
    if (int rc = api_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params); rc != 0) {
        return base::fail(openh264_error("SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT)", rc));
    }
    // A picture of the new size starts afresh instead of being predicted from one of the old size.
    if (int rc = api_->ForceIntraFrame(true); rc != 0) return base::fail(openh264_error("ForceIntraFrame", rc));
    initialised_size_ = size;
    return {};
}

// An error means the frame failed; an empty optional means there is nothing to send for it, which
// is no failure.
base::Result<std::optional<EncoderOutput>> H264Encoder::encode_frame(const capture::CapturedFrame& frame) {
    if (frame.width < 2 || frame.height < 2) {
        HLOG_DEBUG(kTarget, "frame too small to encode; skipped", {"width", frame.width}, {"height", frame.height});
        return std::nullopt;
    }
    // Widened before multiplying: 32768x32768 at 4 bytes a pixel is 2^32, which would wrap to 0 in
    // 32 bits and let an empty buffer pass.
    const std::uint64_t need = static_cast<std::uint64_t>(frame.width) * frame.height * 4;
    if (frame.data.size() < need) {
        return base::fail(fmt::format("frame buffer too small: {} < {} ({}x{})", frame.data.size(), need,
                                      frame.width, frame.height));
    }
    const capture::FrameSize fitted = encoder_fit_size(frame.width, frame.height);
    const std::uint8_t* pixels = frame.data.data();
    if (fitted.width != frame.width || fitted.height != frame.height) {
        // The buffer is replaced only when the fitted size changes.
        if (state_->downscale_size != fitted) state_->downscale_buffer.clear();
        state_->downscale_size = fitted;
        if (auto r = resize_bgra(frame.data, frame.width, frame.height, fitted, state_->downscale_buffer); !r) {
            return std::unexpected(r.error());
        }
        pixels = state_->downscale_buffer.data();
    }

    const std::size_t w = fitted.width, h = fitted.height;
    std::vector<std::uint8_t>& i420 = state_->i420;
    // A full-size Y plane, then U and V at a quarter each: 1920x1080 takes 2,073,600 + 518,400 +
    // 518,400 = 3,110,400 bytes. The even sides make the division exact.
    i420.resize(w * h * 3 / 2);
    I420Planes planes{i420.data(), i420.data() + w * h, i420.data() + w * h + (w / 2) * (h / 2), w, w / 2};
    bgra_to_i420(pixels, w * 4, fitted.width, fitted.height, planes);

    // An owed keyframe stays owed until one comes out: a failed frame or one
    // that gives no picture must not swallow the ask.
    const bool keyframe_owed = keyframe_wanted_flag_;
    if (keyframe_wanted_flag_) {
        // The first picture is a keyframe anyway, so an earlier request needs no force.
        if (encoded_once_) {
            api_->ForceIntraFrame(true);
        } else {
            HLOG_TRACE(kTarget, "keyframe request before the first frame: nothing to force");
        }
        keyframe_wanted_flag_ = false;
    }
    // Wrapped in a lambda so that every return inside it, errors included, still reaches the check
    // that restores an owed keyframe.
    auto result = [&]() -> base::Result<std::optional<EncoderOutput>> {
        // Kept apart from `initialised_size_` and set before the library accepts the size, so a
        // size that keeps failing is logged once and not at every frame.
        if (announced_size_ != fitted) {
            HLOG_DEBUG(kTarget, "openh264 (re)initialises at a new size",
                       {"from", announced_size_ ? size_text(*announced_size_) : std::string("none")},
                       {"to", size_text(fitted)}, {"bitrate_kbps", bitrate_bps_ / 1000},
                       {"fps", static_cast<double>(frame_rate_)});
            announced_size_ = fitted;
            reapply_pending_ = true;
        }
        if (restart_pending_ && initialised_size_) {
            // OpenH264 keeps the bits it overran its target by and spends
            // under every later target until they are paid back; under a
            // target it cannot reach at its coarsest quantiser that debt
            // only grows, and after the target rises again the output stays
            // at the old rate for seconds (raised twentyfold after six
            // seconds at a fifth of its output: not at all in twenty). New
            // parameters, a new size among them, keep it; only a fresh start
            // forgets it, and it begins with a keyframe.
            api_->Uninitialize();
            initialised_size_.reset();
            reapply_pending_ = true;
        }
        // Cleared even when nothing was running, since an encoder not yet started has no debt to
        // forget.
        restart_pending_ = false;
        if (initialised_size_ != fitted) {
            const bool fresh = !initialised_size_;
            if (auto r = take_size(fitted); !r) return std::unexpected(r.error());
            // A restarted encoder takes its targets before its first frame
            // as well as after it.
            if (fresh && encoded_once_) {
                reapply_targets();
                // `reapply_targets` has just cleared the flag; setting it again brings the second
                // application after the frame.
                reapply_pending_ = true;
            }
        }

        SSourcePicture pic;
        std::memset(&pic, 0, sizeof(pic));
        pic.iColorFormat = videoFormatI420;
        pic.iStride[0] = static_cast<int>(w);
        pic.iStride[1] = pic.iStride[2] = static_cast<int>(w / 2);
        pic.pData[0] = planes.y;
        pic.pData[1] = planes.u;
        pic.pData[2] = planes.v;
        pic.iPicWidth = static_cast<int>(w);
        pic.iPicHeight = static_cast<int>(h);
        pic.uiTimeStamp = static_cast<long long>(frame.capture_ms);
        SFrameBSInfo& bs = state_->bitstream;
        if (int rc = api_->EncodeFrame(&pic, &bs); rc != 0) {
            return base::fail(openh264_error("EncodeFrame", rc).context("openh264 encode"));
        }
        // Set even if the library skipped this picture; from now on a keyframe request has to be
        // forced.
        encoded_once_ = true;

        EncoderOutput out;
        out.capture_ms = frame.capture_ms;
        switch (bs.eFrameType) {
            case videoFrameTypeIDR:
            case videoFrameTypeI:
                out.keyframe = true;
                [[fallthrough]];
            case videoFrameTypeP:
            case videoFrameTypeIPMixed: {
                // Keeps the loops within the fixed `sLayerInfo` array.
                const int layers = std::clamp(bs.iLayerNum, 0, MAX_LAYER_NUM_OF_FRAME);
                // Sized once: a keyframe's units would otherwise grow the
                // buffer several times over.
                std::size_t total = 0;
                for (int l = 0; l < layers; ++l) {
                    const SLayerBSInfo& layer = bs.sLayerInfo[l];
                    if (layer.pBsBuf == nullptr || layer.pNalLengthInByte == nullptr) continue;
                    for (int n = 0; n < layer.iNalCount; ++n) {
                        total += static_cast<std::size_t>(std::max(layer.pNalLengthInByte[n], 0));
                    }
                }
                out.data.reserve(total);
                for (int l = 0; l < layers; ++l) {
                    const SLayerBSInfo& layer = bs.sLayerInfo[l];
                    if (layer.pBsBuf == nullptr || layer.pNalLengthInByte == nullptr) continue;
                    // The units of a layer lie back to back in its buffer, and each layer starts
                    // again at 0. Lengths of 30, 8 and 4000 are read at offsets 0, 30 and 38.
                    std::size_t offset = 0;
                    for (int n = 0; n < layer.iNalCount; ++n) {
                        int len = layer.pNalLengthInByte[n];
                        if (len <= 0) continue;
                        out.data.insert(out.data.end(), layer.pBsBuf + offset, layer.pBsBuf + offset + len);
                        offset += static_cast<std::size_t>(len);
                    }
                }
                break;
            }
            case videoFrameTypeSkip:
                break;
            default:
                HLOG_DEBUG(kTarget, "openh264 returned an invalid frame type; nothing sent", {"size", size_text(fitted)});
                break;
        }
        if (reapply_pending_) reapply_targets();
        // Counts pictures without output too: they take up their share of the second with 0 bytes.
        note_output(out.data.size());
        if (!out.data.empty()) state_->slice_qp = state_->qp_reader.read(out.data);
        if (out.data.empty()) return std::nullopt;
        return out;
    }();
    if (keyframe_owed && !(result && *result && (*result)->keyframe)) keyframe_wanted_flag_ = true;
    return result;
}

void H264Encoder::reapply_targets() {
    reapply_pending_ = false;
    // The maximum goes up before the rate is set, because `fill_encoder_params` leaves it at the
    // starting rate. A refusal in this function is only logged, and the cleared flag means no
    // retry until something sets it again.
    SBitrateInfo max{SPATIAL_LAYER_0, kMaxSpatialBitrateBps};
    if (int rc = api_->SetOption(ENCODER_OPTION_MAX_BITRATE, &max); rc != 0) {
        HLOG_WARN(kTarget, "could not lift OpenH264's max spatial bitrate", {"rc", rc});
    }
    std::uint64_t bps = static_cast<std::uint64_t>(bitrate_bps_ / 1000) * 1000;
    SBitrateInfo rate{SPATIAL_LAYER_ALL, static_cast<int>(std::min<std::uint64_t>(bps, 2'147'483'647))};
    if (int rc = api_->SetOption(ENCODER_OPTION_BITRATE, &rate); rc != 0) {
        HLOG_WARN(kTarget, "could not restore bitrate after re-init", {"kbps", bitrate_bps_ / 1000}, {"rc", rc});
    }
    float fps = frame_rate_;
    if (int rc = api_->SetOption(ENCODER_OPTION_FRAME_RATE, &fps); rc != 0) {
        HLOG_WARN(kTarget, "could not restore frame rate after re-init", {"fps", static_cast<double>(fps)}, {"rc", rc});
    }
}

void H264Encoder::note_output(std::size_t bytes) {
    output_bits_ += std::uint64_t{bytes} * 8;
    const auto second = static_cast<std::uint32_t>(std::max(frame_rate_, 1.0f));
    if (++output_frames_ < second) return;
    // Scaled by the frames really counted, as the frame rate may have dropped midway: going from
    // 60 to 30 after 45 frames closes the count at 46, and the bits are multiplied by 30/46.
    last_second_bps_ = output_bits_ * second / output_frames_;
    // At a target of 1,500,000 the line is 1,650,000 bits a second; one second below it resets the
    // run to 0.
    overrun_seconds_ = last_second_bps_ * 10 >= std::uint64_t{bitrate_bps_} * 11 ? overrun_seconds_ + 1 : 0;
    output_bits_ = 0;
    output_frames_ = 0;
}

void H264Encoder::retarget(std::uint32_t kbps, std::uint32_t fps) {
    const std::uint32_t k = std::clamp(kbps, kMinTargetKbps, kMaxTargetKbps);
    const bool now_clamped = k != kbps;
    if (now_clamped != clamped_) {
        clamped_ = now_clamped;
        HLOG_DEBUG(kTarget, now_clamped ? "encoder target clamped to its bounds" : "encoder target back inside its bounds",
                   {"asked_kbps", kbps}, {"applied_kbps", k}, {"min_kbps", kMinTargetKbps},
                   {"max_kbps", kMaxTargetKbps});
    }
    const std::uint32_t f = fps == 0 ? 1 : std::min<std::uint32_t>(fps, 120);
    const std::uint32_t c = bitrate_bps_ / 1000;
    const bool fps_moved = std::fabs(frame_rate_ - static_cast<float>(f)) >= 0.5f;
    const std::uint64_t diff = k > c ? k - c : c - k;
    // Steps under 5% are ignored: from 1500 kbps, 1575 counts and 1570 does not. The comparison is
    // with the target in force, so a slow drift takes effect once it adds up to 5%.
    const bool rate_moved = c == 0 || diff * 100 >= static_cast<std::uint64_t>(c) * 5;
    if (!fps_moved && !rate_moved) return;
    HLOG_TRACE(kTarget, "encoder retarget", {"from_kbps", c}, {"to_kbps", k},
               {"from_fps", static_cast<double>(frame_rate_)}, {"to_fps", f});
    if (rate_moved) {
        // Two seconds in a row over the old target, and now a target the
        // encoder was not reaching: it is indebted, not short of picture.
        if (overrun_seconds_ >= 2 && std::uint64_t{k} * 1000 * 10 >= last_second_bps_ * 11) {
            HLOG_DEBUG(kTarget,
                       "encoder rate control starts afresh: it could not come down to its target, and the bits it "
                       "overran by would hold it under the new one",
                       {"from_kbps", c}, {"to_kbps", k}, {"produced_kbps", last_second_bps_ / 1000},
                       {"overrun_s", overrun_seconds_});
            restart_pending_ = true;
            // One run of overruns brings one restart, which the next frame carries out.
            overrun_seconds_ = 0;
        }
        // The members change before the library is asked, so that if it refuses, for instance
        // before the first frame, `reapply_targets` later sends the new values.
        bitrate_bps_ = k * 1000;
        if (fps_moved) frame_rate_ = static_cast<float>(f);
        SBitrateInfo rate{SPATIAL_LAYER_ALL, static_cast<int>(k * 1000)};
        if (int rc = api_->SetOption(ENCODER_OPTION_BITRATE, &rate); rc != 0) {
            HLOG_DEBUG(kTarget, "bitrate deferred to the next frame", {"kbps", k}, {"rc", rc});
            reapply_pending_ = true;
        }
    } else {
        // Reached only when the frame rate moved; a rate change under 5% that came with it is
        // dropped.
        frame_rate_ = static_cast<float>(f);
    }
    if (fps_moved) {
        float rate = static_cast<float>(f);
        if (int rc = api_->SetOption(ENCODER_OPTION_FRAME_RATE, &rate); rc != 0) {
            HLOG_DEBUG(kTarget, "frame rate deferred to the next frame", {"fps", f}, {"rc", rc});
            reapply_pending_ = true;
        }
    }
}

std::optional<std::uint32_t> H264Encoder::read_quantiser() {
    if (!encoded_once_) return std::nullopt;
    SEncoderStatistics stats;
    std::memset(&stats, 0, sizeof(stats));
    if (int rc = api_->GetOption(ENCODER_OPTION_GET_STATISTICS, &stats); rc != 0) {
        if (!stats_warned_) {
            // Warns once per encoder, as this can be asked again and again.
            stats_warned_ = true;
            HLOG_WARN(kTarget, "OpenH264 statistics unavailable: the quantiser cannot be read", {"rc", rc});
        }
        return std::nullopt;
    }
    // OpenH264 2.3 fills no average QP; the slice headers carry it.
    if (stats.uiAverageFrameQP == 0) return state_->slice_qp;
    return stats.uiAverageFrameQP;
}

}  // namespace halvern::encode
