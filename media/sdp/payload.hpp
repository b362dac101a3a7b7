#pragma once
// Payload records of an m-line: folding a line's rtpmap, fmtp and rtcp-fb
// lines into one `PayloadParams` per usable payload type, and building the
// fmtp parameter list of a record for the answer.

#include <vector>

#include "media/format/payload_params.hpp"
#include "media/sdp/model.hpp"

namespace pelago::sdp {

// Sets the record's format fields from the items in order; a later item
// replaces an earlier value. Telephone-event ranges, apt, red and unknown
// items set nothing.
void apply_format_params(FormatParams& into, const std::vector<FormatParam>& params);

// The records of one remote m-line, in rtpmap order and then the static
// payload types listed without an rtpmap. Retransmission and redundancy
// payloads attach to the record they serve; payload types the stack cannot
// use give no record. Never fails.
[[nodiscard]] std::vector<PayloadParams> line_payload_params(const MediaLine& line);

// The a=fmtp list of a record, in field order (a telephone-event record: its
// range alone). Empty when nothing is set.
[[nodiscard]] std::vector<FormatParam> format_params_of(const PayloadParams& record);

}  // namespace pelago::sdp
