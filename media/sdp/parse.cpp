#include "media/sdp/parse.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "media/sdp/check.hpp"
#include "media/sdp/limits.hpp"
#include "media/sdp/parser/media.hpp"
#include "media/sdp/parser/scan.hpp"
#include "media/sdp/parser/session.hpp"

namespace pelago::sdp {

namespace {

using pc::Ctx;
using pc::ParseError;

// Quoted as a debug string: between double quotes, with quotes, backslashes
// and control characters escaped. Not `halvern::base::quoted`, which writes a
// NUL as \0 and escapes the C1 controls too: the warning keeps its own form.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        auto u = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", u);
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

// Turns a media section's parts into a `MediaLine` and checks it. A line
// that breaks a check fails the parse where its m-line starts.
std::optional<MediaLine> finish_media_line(Ctx& c, const char* section_start, pc::MediaSectionParts&& parts) {
    MediaLine line;
    line.typ = std::move(parts.typ);
    line.disabled = parts.port == "0";
    line.proto = parts.proto;
    line.pts = std::move(parts.pts);
    line.bandwidth = std::move(parts.bandwidth);
    line.attrs = std::move(parts.attrs);
    // The section was read into room for a typical browser section; an offer
    // of many small sections must not keep that room for each of them.
    line.attrs.shrink_to_fit();
    const MediaLineTally tally = tally_media_line(line);
    auto broken = tally.verdict(line);
    if (!broken) broken = tally.ice_verdict(line);
    if (broken) {
        HLOG_WARN("pelago::sdp::parser", debug_quoted(*broken));
        c.err = ParseError{c.offset(section_start), {}};
        c.err.add(pc::ErrorItem::message(c.keep(std::move(*broken))));
        return std::nullopt;
    }
    return line;
}

// Whether a line starting with "m=" stands anywhere in `rest`.
bool media_line_follows(std::string_view rest) {
    return rest.find("\nm=") != std::string_view::npos;
}

// The grammar's run, tracking: it reads each line some form reads in full as
// an untracked run would, and builds failure records only where it must
// explain. A failure comes back as its rendered record, rendered here: the
// record's texts live as long as the run.
std::expected<SdpOffer, std::string> run(std::string_view text) {
    Ctx c(text, true);
    auto failed = [](const ParseError& e) { return std::unexpected(pc::render(e)); };
    SdpOffer offer;
    pc::R session = pc::parse_session_section(c, offer.description.session);
    if (!session.ok) return failed(c.err);
    ParseError trailing = std::move(c.res);
    for (;;) {
        const char* start = c.pos;
        pc::MediaSectionParts parts;
        pc::R r = pc::parse_media_sections(c, parts);
        if (r.ok) {
            trailing = std::move(c.res);
            auto line = finish_media_line(c, start, std::move(parts));
            if (!line) return failed(c.err);
            offer.description.media_lines.push_back(std::move(*line));
            continue;
        }
        if (r.consumed) return failed(c.err);
        // Not a media section. What follows is not read, unless more media
        // sections follow further down: dropping them silently would leave
        // the answer out of step with the offer, so that fails here.
        if (media_line_follows(std::string_view(c.pos, static_cast<std::size_t>(c.end - c.pos)))) {
            ParseError e = std::move(trailing);
            e.merge(std::move(c.err));
            return failed(e);
        }
        return offer;
    }
}

}  // namespace

std::expected<SdpOffer, SdpError> parse_sdp(std::string_view text) {
    if (auto over = description_over_limits(text)) return std::unexpected(SdpError::parse_error(*over));
    // The fast reader leaves a line that fails its checks to the grammar's
    // run, which fails on it and warns.
    if (auto offer = pc::scan_offer(text)) return std::move(*offer);
    if (auto bad = halvern::base::first_invalid_utf8(text)) {
        return std::unexpected(
            SdpError::parse_error(fmt::format("Parse error at PointerOffset(0x{:x})\ninvalid UTF-8 in the text\n", *bad)));
    }
    auto tracked = run(text);
    if (tracked) return std::move(*tracked);
    return std::unexpected(SdpError::parse_error(std::move(tracked.error())));
}

std::expected<SdpOffer, SdpError> detail::parse_sdp_tracked(std::string_view text) {
    if (auto over = description_over_limits(text)) return std::unexpected(SdpError::parse_error(*over));
    if (halvern::base::first_invalid_utf8(text)) return parse_sdp(text);
    auto tracked = run(text);
    if (tracked) return std::move(*tracked);
    return std::unexpected(SdpError::parse_error(std::move(tracked.error())));
}

}  // namespace pelago::sdp
