#pragma once
// A visitor made of lambdas, one for each alternative of a variant:
//   std::visit(base::Overload{[](const A&) {...}, [](const B&) {...}}, v);

namespace halvern::base {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};

}  // namespace halvern::base
