#include "app/src/stall_watch/stall_note.hpp"

#include "base/log/log.hpp"

namespace halvern::app::stall_watch {

void note_stall_for_reports(std::string_view side) {
    HLOG_TRACE("halvern_app_lib::diagnostics::auto", "diagnostics: auto: a stall before the reports started; not noted",
               {"side", side});
}

}  // namespace halvern::app::stall_watch
