#pragma once

#include "media/sdp/model.hpp"
#include "media/sdp/parser/core.hpp"

namespace pelago::sdp::pc {

// One media-level attribute line: the first of the named rules that reads
// the whole line (each all-or-nothing, in a fixed order), else the line is
// kept as `Other`. Fails empty when the line does not start with "a";
// committed when it starts with "a" but is not "a=" with at least one
// character and a line end. While tracking, a line read in full leaves
// `Ctx::res` empty: its caller reads lines in a repetition, whose next turn
// sets it again.
R parse_media_attribute(Ctx& c, MediaAttribute& out);

// Every form in order, as a choice: what explains a line no form reads in
// full. Reads what `parse_media_attribute` reads (the tests hold the two to
// that).
R every_media_form(Ctx& c, MediaAttribute& out);

}  // namespace pelago::sdp::pc
