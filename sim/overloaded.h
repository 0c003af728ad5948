// A visitor made of lambdas, one for each alternative of a std::variant.
#pragma once

namespace ecrsim {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace ecrsim
