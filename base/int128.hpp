#pragma once
// 128-bit integers for exact intermediate products (GCC and Clang extension).

namespace halvern::base {
__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;
}  // namespace halvern::base
