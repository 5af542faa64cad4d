#pragma once
// One callable from several lambdas, for std::visit:
//   std::visit(zu::Overload{[](const A&) { ... }, [](const B&) { ... }}, value);

namespace zu {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace zu
