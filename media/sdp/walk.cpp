#include "media/sdp/walk.hpp"

#include <unordered_map>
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
    // noted, so that a break at any line changes nothing. Lookups are
    // hashed: an offer of many m-lines costs no more than its length.
    const auto media = session.media();
    std::vector<bool> removed(media.size(), false);
    std::unordered_map<Mid, std::size_t> by_mid;
    std::unordered_map<std::size_t, std::size_t> by_index;
    for (std::size_t p = media.size(); p-- > 0;) {
        by_mid[media[p].mid] = p;  // the first media of a mid or an index wins
        by_index[media[p].index] = p;
    }
    auto known = [&](const Mid& mid) -> std::optional<std::size_t> {
        auto it = by_mid.find(mid);
        if (it == by_mid.end() || removed[it->second]) return std::nullopt;
        return it->second;
    };
    auto at_index = [&](std::size_t index) -> std::optional<std::size_t> {
        auto it = by_index.find(index);
        if (it == by_index.end() || removed[it->second]) return std::nullopt;
        return it->second;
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

    // Second pass: apply in line order. A removal moves the last media into
    // the removed one's place, so the positions follow it.
    std::unordered_map<Mid, std::size_t> position;
    {
        const auto now = session.media();
        for (std::size_t p = now.size(); p-- > 0;) position[now[p].mid] = p;
    }
    std::vector<NewMediaLine> added;
    for (const Step& s : steps) {
        const MediaLine& line = remote.media_lines[s.line];
        switch (s.kind) {
        case Step::Kind::Apply: session.apply_remote_media(position.at(s.media), line, s.line, bundle); break;
        case Step::Kind::RemoveThenNew: {
            const std::size_t p = position.at(s.media);
            position.erase(s.media);
            session.remove_media(p);
            const auto now = session.media();
            if (p < now.size()) position[now[p].mid] = p;
            added.push_back({s.line, line});
            break;
        }
        case Step::Kind::New: added.push_back({s.line, line}); break;
        }
    }
    return added;
}

}  // namespace pelago::sdp
