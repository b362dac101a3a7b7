#pragma once
// Simulcast of an m-line: reading a remote line's a=simulcast (with the
// a=rid details the stack does not support logged and ignored) and writing
// a local media's layers as a=rid lines and one a=simulcast line.

#include <optional>
#include <string_view>
#include <vector>

#include "media/sdp/model.hpp"

namespace pelago::sdp {

// The line's last a=simulcast, or none. A line whose rids carry payload types
// warns "Not currently supporting PT via a=rid" once, and one whose rids carry
// restrictions "Not currently supporting restrictions via a=rid" once, each
// with the count of such rid lines (target "pelago::sdp::data").
[[nodiscard]] std::optional<Simulcast> line_simulcast(const MediaLine& line);

// Appends one a=rid per layer with the direction text ("send" or "recv"):
// the layer's rid, no payload types, its attributes as restrictions and its
// active flag.
void rid_lines_for_layers(std::vector<MediaAttribute>& attrs, const SimulcastGroups& layers,
                          std::string_view direction);

// The rid lines of the receive layers, then of the send layers, then the
// a=simulcast attribute itself.
void simulcast_attributes(std::vector<MediaAttribute>& attrs, const Simulcast& simulcast);

}  // namespace pelago::sdp
