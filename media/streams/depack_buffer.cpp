/*
 * Reorders packets by sequence number and joins them into whole frames. push keeps queue_ sorted
 * and free of duplicates, and rebuild_segments finds the index ranges in it that form frames. pop
 * takes the first such range, depacketizes it and decides whether to emit it now, hold it in
 * cache_ or give it up after the wait limit. Segments and cache refer to entries by index, so a
 * change at the front of the queue has to shift or discard them. last_out_ remembers where output
 * stopped and whether packets were skipped there, which decides if the next frame counts as
 * contiguous.
 */
#include "media/streams/depack_buffer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace pelago::streams {

namespace {
constexpr const char* kContiguityLog = "pelago::packet::contiguity";

// The offset is nonzero only after pop has already taken reports from a telephone-event packet. A
// filler gives an empty span.
std::span<const std::uint8_t> payload_of(const DepackEntry& e) {
    if (!e.data) return {};
    return std::span<const std::uint8_t>(*e.data).subspan(e.offset, e.len - e.offset);
}

bool has_start_codes(Codec c) { return c == Codec::H264 || c == Codec::H265 || c == Codec::H266; }

bool is_talkspurt_codec(Codec c) {
    return c == Codec::Opus || c == Codec::Pcmu || c == Codec::Pcma || c == Codec::G722 || c == Codec::Cn ||
           c == Codec::TelephoneEvent;
}

}  // namespace

// With wait_frames 0 a complete frame never waits for a gap to fill, and push still takes packets
// older than the last one emitted.
DepackBuffer::DepackBuffer(Codec codec, std::unique_ptr<Depacketizer> depacketizer, std::size_t wait_frames)
    : codec_(codec), depacketizer_(std::move(depacketizer)), wait_frames_(wait_frames) {}

void DepackBuffer::push(DepackMeta meta, Payload data, bool real) {
    const SeqNo seq = meta.seq_no;
    if (last_out_ && wait_frames_ != 0 && seq <= last_out_->seq_no) {
        HLOG_TRACE(kDepackBufferTarget, halvern::log::format("Drop before emitted: {} <= {}", seq, last_out_->seq_no));
        return;
    }
    auto pos = std::lower_bound(queue_.begin(), queue_.end(), seq,
                                [](const DepackEntry& e, SeqNo s) { return e.meta.seq_no < s; });
    if (pos != queue_.end() && pos->meta.seq_no == seq) {
        HLOG_TRACE(kDepackBufferTarget, halvern::log::format("Drop exactly same packet: {}", seq));
        return;
    }
    std::size_t index = static_cast<std::size_t>(pos - queue_.begin());
    if (queue_.size() >= kDepackQueueEntries) {
        // A full queue gives up its oldest entry, unless the new packet is itself older than all
        // the rest; then the new one is dropped.
        if (index == 0) return;
        drop_through(0);
        cache_.reset();
        // The entry removed stood before the insertion point, so that point moves down by one.
        --index;
    }

    DepackEntry e;
    e.meta = std::move(meta);
    // Anything else is stored as a filler: it holds its sequence number so that no gap shows, but
    // has no data and can neither start nor end a frame.
    if (real && data) {
        e.data = std::move(data);
        e.len = e.data->size();
        e.is_frame_start = depacketizer_->is_frame_start(*e.data);
        e.is_frame_end = depacketizer_->is_frame_end(e.meta.header.marker, *e.data);
        queued_bytes_ += e.len;
    }
    queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(index), std::move(e));
    dirty_ = true;
    // An insertion at or before the cached range shifts its indexes. With 3 to 5 cached, index 5
    // invalidates the cache and 6 does not.
    if (cache_ && index <= cache_->last) cache_.reset();
}

// A run opens at a frame start and grows while sequence numbers are consecutive and the time stays
// the same. Packets 10, 11, 12 with the end mark on 12 give one segment; without 11 they give
// none. A run still open at the end of the queue yields no segment, since its frame may still be
// arriving.
void DepackBuffer::rebuild_segments() {
    dirty_ = false;
    segments_.clear();
    struct Run {
        std::size_t first;
        MediaTime time;
        Instant earliest;
    };
    std::optional<Run> run;
    for (std::size_t i = 0; i < queue_.size(); ++i) {
        const DepackEntry& e = queue_[i];
        if (run) {
            const bool next_seq = e.meta.seq_no == queue_[run->first].meta.seq_no + (i - run->first);
            if (next_seq && e.meta.time == run->time) {
                run->earliest = std::min(run->earliest, e.meta.arrival);
                if (e.is_frame_end) {
                    segments_.push_back(Segment{run->first, i, run->earliest});
                    run.reset();
                }
                continue;
            }
            // A time change closes the frame whose end mark was lost; a gap
            // or a reordering leaves it without a segment.
            if (next_seq) segments_.push_back(Segment{run->first, i - 1, run->earliest});
            run.reset();
        }
        // Reached also by the packet that has just broken a run, as it may start the next frame.
        if (e.is_frame_start) {
            if (e.is_frame_end) {
                segments_.push_back(Segment{i, i, e.meta.arrival});
            } else {
                run = Run{i, e.meta.time, e.meta.arrival};
            }
        }
    }
}

// Finds payload packets that stand before the first segment and so belong to no complete frame,
// such as the rest of a frame whose start was lost. The run covers one media time and stops short
// of the first segment. Its last index also takes in the fillers in front, because drop_through
// removes from the head.
std::optional<DepackBuffer::Stale> DepackBuffer::stale_front_run() const {
    std::size_t i = 0;
    while (i < queue_.size() && queue_[i].is_filler()) ++i;
    if (i == queue_.size()) return std::nullopt;
    if (!segments_.empty() && i >= segments_.front().first) return std::nullopt;
    const std::size_t limit = segments_.empty() ? queue_.size() : segments_.front().first;
    Stale s{i, queue_[i].meta.arrival};
    while (s.last + 1 < limit && queue_[s.last + 1].meta.time == queue_[i].meta.time) {
        ++s.last;
        s.earliest = std::min(s.earliest, queue_[s.last].meta.arrival);
    }
    return s;
}

// True if only fillers without a gap lie between the last output and this frame. After 20, fillers
// 21 and 22 followed by a frame at 23 pass; if 22 is absent the check fails. Before any output
// everything follows.
bool DepackBuffer::follows_last_emitted(std::size_t first) const {
    if (!last_out_) return true;
    SeqNo expect = last_out_->seq_no + 1;
    for (std::size_t k = 0; k < first; ++k) {
        if (!queue_[k].is_filler() || queue_[k].meta.seq_no != expect) return false;
        ++expect;
    }
    return queue_[first].meta.seq_no == expect;
}

void DepackBuffer::drop_through(std::size_t last) {
    const std::size_t n = std::min(last + 1, queue_.size());
    for (std::size_t k = 0; k < n; ++k) queued_bytes_ -= queue_[k].len;
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    while (!segments_.empty() && segments_.front().first < n) segments_.pop_front();
    for (auto& s : segments_) {
        s.first -= n;
        s.last -= n;
    }
    if (cache_) {
        if (cache_->first < n) {
            cache_.reset();
        } else {
            cache_->first -= n;
            cache_->last -= n;
        }
    }
}

std::expected<void, PacketError> DepackBuffer::depacketize(const Segment& s, std::vector<std::uint8_t>& out,
                                                           CodecInfo& info, Instant now) {
    std::size_t bytes = 0;
    for (std::size_t k = s.first; k <= s.last; ++k) bytes += queue_[k].len - queue_[k].offset;
    // Only an estimate for the reserve, with room for start codes: 3000 bytes add 4 * 2 + 4 = 12.
    if (has_start_codes(codec_)) bytes += 4 * (bytes / 1200) + 4;
    if (codec_ == Codec::TelephoneEvent) bytes = std::min<std::size_t>(bytes, 4);
    out.reserve(bytes);
    info = std::monostate{};
    for (std::size_t k = s.first; k <= s.last; ++k) {
        if (queue_[k].is_filler()) continue;
        auto r = depacketizer_->depacketize(payload_of(queue_[k]), out, info, now);
        if (!r) return r;
    }
    return {};
}

// Judges continuity by picture and layer numbers instead of sequence numbers. nullopt means that
// the frame must be dropped; otherwise the value is the new contiguous flag. Without both numbers
// the caller's flag stands.
std::optional<bool> DepackBuffer::check_layer_contiguity(const CodecInfo& info, bool contiguous, Instant now) {
    std::optional<std::uint64_t> pid;
    std::optional<std::uint64_t> tl0;
    std::optional<std::uint8_t> tid;
    bool keyframe = false;
    bool vp9 = false;
    if (const auto* v = std::get_if<Vp8Info>(&info)) {
        pid = v->picture_id;
        tl0 = v->tl0_pic_idx;
        tid = v->tid;
        keyframe = v->is_keyframe;
    } else if (const auto* v9 = std::get_if<Vp9Info>(&info)) {
        vp9 = true;
        // The 15-bit picture id wraps every 32,768 pictures: compared as
        // extended against the last one let through, so that the wrap is
        // not taken for an old picture.
        pid = extend_seq_no(layers_ ? std::optional<std::uint64_t>(layers_->picture_id) : std::nullopt,
                            v9->picture_id);
        if (v9->tl0_pic_idx) tl0 = *v9->tl0_pic_idx;
        tid = v9->tid;
        keyframe = v9->is_keyframe;
    } else {
        return contiguous;
    }
    if (!pid || !tl0) return contiguous;
    if (!layers_) {
        layers_ = LayerState{*pid, *tl0};
        return true;
    }
    // Comes before the test for old pictures, which would otherwise drop a key frame from a sender
    // that restarted its numbering.
    if (keyframe && *pid <= layers_->picture_id) {
        layers_ = LayerState{*pid, *tl0};
        return false;
    }
    if (*pid <= layers_->picture_id) return std::nullopt;
    // The VP9 index has 8 bits, so 255 is followed by 0.
    const std::uint64_t next_tl0 = vp9 ? (layers_->tl0 + 1) & 0xff : layers_->tl0 + 1;
    // A frame above layer zero passes only as the very next picture on the same base. After
    // picture 10 with tl0 4, picture 12 on layer 1 is dropped, while a layer-zero picture 13 with
    // tl0 5 still follows.
    if (!tid || *tid != 0) {
        if (*tl0 != layers_->tl0 || *pid != layers_->picture_id + 1) return std::nullopt;
        layers_->picture_id = *pid;
        if (!contiguous) {
            HLOG_DEBUG(kContiguityLog,
                       "VP8 or VP9: contiguous pictures implies contiguous seq numbers: encoding issue ?");
        }
        return true;
    }
    if (*tl0 == layers_->tl0) {
        HLOG_LIMITED(layer_log_, now, ::halvern::log::Level::Warn, kContiguityLog,
                     "VP8 or VP9: 2 subsequent frames on layer zero must have different tl0 picture id: encoding "
                     "problem?");
    }
    const bool follows = *tl0 == next_tl0;
    layers_ = LayerState{*pid, *tl0};
    return follows;
}

DepackBuffer::PopResult DepackBuffer::pop(Instant now, std::optional<Duration> wait_limit, bool& changed) {
    const std::size_t size_before = queue_.size();
    // The destructor sets the flag on every way out, by comparing queue sizes.
    struct Changed {
        bool& flag;
        const std::deque<DepackEntry>& q;
        std::size_t before;
        ~Changed() { flag = q.size() != before; }
    } mark{changed, queue_, size_before};

    ensure_segments();
    if (wait_limit) {
        // Packets that form no frame hold back everything behind them until they reach the wait
        // limit. They are then dropped and marked as skipped, and the next frame has to wait for
        // another call.
        if (auto stale = stale_front_run()) {
            if (now - stale->earliest >= *wait_limit) {
                const SeqNo seq = queue_[stale->last].meta.seq_no;
                drop_through(stale->last);
                last_out_ = LastOut{seq, true};
                dirty_ = true;
                cache_.reset();
            }
            return std::nullopt;
        }
    }
    if (segments_.empty()) return std::nullopt;
    const Segment seg = segments_.front();
    // This segment was closed by a time change and not by an end mark. With a wait limit it is
    // never emitted, only discarded once it is old enough.
    if (wait_limit && !queue_[seg.last].is_frame_end) {
        if (now - seg.earliest >= *wait_limit) {
            const SeqNo seq = queue_[seg.last].meta.seq_no;
            drop_through(seg.last);
            last_out_ = LastOut{seq, true};
        }
        return std::nullopt;
    }

    std::vector<std::uint8_t> out;
    CodecInfo info;
    // An earlier call has already depacketized this segment but held it back, so its output is
    // reused.
    if (cache_ && cache_->first == seg.first && cache_->last == seg.last) {
        HLOG_TRACE(kDepackBufferTarget, halvern::log::format("depack cache hit for segment start {}", seg.first));
        out = std::move(cache_->out);
        info = std::move(cache_->info);
        cache_.reset();
    } else {
        cache_.reset();
        if (auto r = depacketize(seg, out, info, now); !r) {
            const SeqNo seq = queue_[seg.last].meta.seq_no;
            // Removing the bad segment lets the next call move on instead of failing on it again.
            drop_through(seg.last);
            last_out_ = LastOut{seq, false};
            return std::unexpected(r.error());
        }
    }

    const bool was_skipped = last_out_ && last_out_->skipped;
    bool contiguous = false;
    bool go = false;
    if (!was_skipped) {
        contiguous = follows_last_emitted(seg.first);
        // A frame after a gap waits until enough segments are queued, itself included, or until
        // the wait limit. With wait_frames_ 3 it leaves once two more complete frames stand behind
        // it.
        go = contiguous || segments_.size() >= wait_frames_;
    } else {
        go = segments_.size() >= wait_frames_;
    }
    if (!go && wait_limit && now - seg.earliest >= *wait_limit) go = true;
    if (!go) {
        cache_ = Cache{seg.first, seg.last, std::move(out), std::move(info)};
        return std::nullopt;
    }

    // Runs only once the frame is due to leave, because it advances layers_; a held frame would
    // otherwise be counted again on each call.
    if (codec_ == Codec::Vp8 || codec_ == Codec::Vp9) {
        auto layered = check_layer_contiguity(info, contiguous, now);
        if (!layered) {
            drop_through(seg.last);
            return std::nullopt;
        }
        contiguous = *layered;
    }
    // Layer numbers may look continuous, but after a skip the loss is still reported.
    if (was_skipped) contiguous = false;

    // These refer into queue_, so all that is needed from them must be read before drop_through.
    // That is why last_out_ is later set from f.seq_last.
    const DepackEntry& first = queue_[seg.first];
    const DepackEntry& last = queue_[seg.last];
    DepackedFrame f;
    f.time = first.meta.time;
    f.arrival = seg.earliest;
    f.seq_first = first.meta.seq_no;
    f.seq_last = last.meta.seq_no;
    f.contiguous = contiguous;
    f.ext_values = last.meta.header.ext_vals;
    if (first.meta.header.ext_vals.abs_capture_time) {
        f.ext_values.abs_capture_time = first.meta.header.ext_vals.abs_capture_time;
    }
    f.codec_info = std::move(info);
    f.talkspurt_start = is_talkspurt_codec(codec_) && first.meta.header.marker;
    const DepackEntry* earliest = nullptr;
    for (std::size_t k = seg.first; k <= seg.last; ++k) {
        if (!earliest || queue_[k].meta.arrival < earliest->meta.arrival) earliest = &queue_[k];
    }
    f.sender_info = earliest->meta.sender_info;

    // More than one 4-byte report is left. An 8-byte payload emits the first, moves the offset to
    // 4, and ends normally on the next call. last_out_ stays put meanwhile, or the rest of this
    // packet would no longer count as following.
    if (codec_ == Codec::TelephoneEvent && last.len - last.offset >= 5) {
        // The packet's next 4-byte report becomes a frame of its own, one
        // report's duration later.
        const auto& bytes = *last.data;
        const std::uint64_t duration = (std::uint64_t{bytes[last.offset + 2]} << 8) | bytes[last.offset + 3];
        if (seg.last > 0) drop_through(seg.last - 1);
        DepackEntry& keep = queue_.front();
        keep.offset += 4;
        keep.meta.time = MediaTime(keep.meta.time.ticks() + duration, keep.meta.time.frequency());
        // Only the first report may start a talkspurt.
        keep.meta.header.marker = false;
        dirty_ = true;
        cache_.reset();
    } else {
        drop_through(seg.last);
        last_out_ = LastOut{f.seq_last, false};
    }
    f.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(out));
    return f;
}

// Tells when pop would next act because of time alone, so its tests must match those in pop. There
// is no timeout if the front frame can leave at once.
std::optional<Instant> DepackBuffer::poll_timeout(std::optional<Duration> wait_limit) {
    if (!wait_limit) return std::nullopt;
    ensure_segments();
    auto after = [&](Instant t) -> std::optional<Instant> {
        // Compares by subtraction so that the addition below cannot pass the sentinel.
        if (is_sentinel(t) || t > not_happening() - *wait_limit) return std::nullopt;
        return t + *wait_limit;
    };
    if (auto stale = stale_front_run()) return after(stale->earliest);
    if (segments_.empty()) return std::nullopt;
    const Segment& seg = segments_.front();
    if (queue_[seg.last].is_frame_end) {
        const bool skipped = last_out_ && last_out_->skipped;
        if ((!skipped && follows_last_emitted(seg.first)) || segments_.size() >= wait_frames_) return std::nullopt;
    }
    return after(seg.earliest);
}

// Oldest means lowest sequence number: a later packet may have arrived earlier.
std::optional<Instant> DepackBuffer::oldest_payload_arrival() const {
    for (const auto& e : queue_) {
        if (!e.is_filler()) return e.meta.arrival;
    }
    return std::nullopt;
}

// Also removes the fillers in front and returns the bytes freed. A queue of fillers alone is left
// as it is and gives 0.
std::size_t DepackBuffer::discard_oldest_payload() {
    for (std::size_t k = 0; k < queue_.size(); ++k) {
        if (!queue_[k].is_filler()) {
            const std::size_t before = queued_bytes_;
            drop_through(k);
            dirty_ = true;
            return before - queued_bytes_;
        }
    }
    return 0;
}

}  // namespace pelago::streams
