#include "media/sdp/walk.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace pelago::sdp {

MediaAttribute direction_attribute(Direction d) {
    switch (d) {
    case Direction::SendOnly: return SendOnly{};
    case Direction::RecvOnly: return RecvOnly{};
    case Direction::SendRecv: return SendRecv{};
    case Direction::Inactive: return Inactive{};
    }
    return SendRecv{};
}

namespace {

SdpError order_error(const Mid& mid) {
    return SdpError::inconsistent(fmt::format("Changed order for m-line with mid: {}", mid.text()));
}

// What the walk does with one remote line, decided before anything changes.
struct Step {
    enum class Kind { Apply, RemoveThenNew, New } kind;
    std::size_t line = 0;
    Mid media;  // the media applied or removed
};

}  // namespace

std::expected<std::vector<NewMediaLine>, SdpError> check_mline_order(SessionState& session,
                                                                     const SessionDescription& remote) {
    std::vector<Mid> bundle;
    for (const auto& a : remote.session.attrs) {
        if (const auto* g = std::get_if<Group>(&a); g && g->typ == "BUNDLE") {
            bundle = g->mids;
            break;
        }
    }

    // First pass: the order rule over the whole offer, with removals only
    // noted, so that a break at any line changes nothing.
    const auto media = session.media();
    std::vector<bool> removed(media.size(), false);
    auto known = [&](const Mid& mid) -> std::optional<std::size_t> {
        for (std::size_t p = 0; p < media.size(); ++p)
            if (!removed[p] && media[p].mid == mid) return p;
        return std::nullopt;
    };
    auto at_index = [&](std::size_t index) -> std::optional<std::size_t> {
        for (std::size_t p = 0; p < media.size(); ++p)
            if (!removed[p] && media[p].index == index) return p;
        return std::nullopt;
    };
    const auto channel = session.data_channel();
    std::vector<Step> steps;
    for (std::size_t i = 0; i < remote.media_lines.size(); ++i) {
        const MediaLine& line = remote.media_lines[i];
        switch (line.typ.kind()) {
        case MediaType::Kind::Audio:
        case MediaType::Kind::Video: {
            const Mid mid = line.mid();
            if (auto p = known(mid)) {
                if (media[*p].index != i) return std::unexpected(order_error(mid));
                steps.push_back({Step::Kind::Apply, i, mid});
            } else if (auto q = at_index(i)) {
                if (!media[*q].disabled && !media[*q].pts.empty()) return std::unexpected(order_error(mid));
                removed[*q] = true;
                steps.push_back({Step::Kind::RemoveThenNew, i, media[*q].mid});
            } else {
                steps.push_back({Step::Kind::New, i, mid});
            }
            break;
        }
        case MediaType::Kind::Application:
            if (channel) {
                if (channel->index != i) return std::unexpected(order_error(line.mid()));
            } else {
                steps.push_back({Step::Kind::New, i, line.mid()});
            }
            break;
        case MediaType::Kind::Other: break;
        }
    }

    // Second pass: apply in line order. Removal moves media about, so each
    // step finds its media by mid again.
    auto position = [&](const Mid& mid) -> std::size_t {
        auto now = session.media();
        for (std::size_t p = 0; p < now.size(); ++p)
            if (now[p].mid == mid) return p;
        return now.size();
    };
    std::vector<NewMediaLine> added;
    for (const Step& s : steps) {
        const MediaLine& line = remote.media_lines[s.line];
        switch (s.kind) {
        case Step::Kind::Apply: session.apply_remote_media(position(s.media), line, s.line, bundle); break;
        case Step::Kind::RemoveThenNew:
            session.remove_media(position(s.media));
            added.push_back({s.line, line});
            break;
        case Step::Kind::New: added.push_back({s.line, line}); break;
        }
    }
    return added;
}

}  // namespace pelago::sdp
