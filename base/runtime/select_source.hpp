#pragma once
// How `select` (base/runtime/select.hpp) looks at a source. Each kind of
// source specialises `SelectSource<S>` beside its own definition with:
//   using Output = ...;                    // what the branch hands its mapper
//   std::optional<Output> poll();          // takes it when ready, without waiting
//   bool arm(const detail::WaiterPtr&);    // as detail::Parkable
//   void disarm(const detail::WaiterPtr&) noexcept;
//   const Deadline* deadline() const;      // a time source's deadline, or null

namespace halvern::base::rt {

template <class S>
struct SelectSource;

}  // namespace halvern::base::rt
