#include "platform/cursor_shape.hpp"

namespace halvern::platform {

base::Result<CursorBitmaps> SimCursorShapeSystem::cursor_bitmaps(std::uint64_t handle) {
    auto it = shapes.find(handle);
    if (it == shapes.end()) return base::fail("The cursor handle is invalid. (1402)");
    return it->second;
}

}  // namespace halvern::platform
