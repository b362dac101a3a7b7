#pragma once

#include "media/sdp/model.hpp"
#include "media/sdp/parser/core.hpp"

namespace pelago::sdp::pc {

// The session section, from the first character of the text:
//
//   v=0                        required, exactly
//   o=<user> <id> <rest>       required; the id is kept
//   s=<text>                   required
//   i= u= e= p= c= z= k=       any number, dropped
//   b=<type>:<value>           optional
//   t=0 0                      required, exactly
//   r=<text>                   any number, dropped
//   a=...                      any number, kept in text order
//
// Ends before the first line after that which does not start with "a".
R parse_session_section(Ctx& c, SessionSection& out);

// One session-level attribute line. Fails empty when the line does not
// start with "a"; committed when it starts with "a" but is not "a=" with at
// least one character and a line end. While tracking, a line read in full
// leaves `Ctx::res` empty, as `parse_media_attribute` does.
R parse_session_attributes(Ctx& c, SessionAttribute& out);

}  // namespace pelago::sdp::pc
