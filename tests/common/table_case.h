// Table-driven test cases are structs whose `name` member says what the case is. Bring
// the output operator into the namespace of the case types (`using table_case::operator<<;`)
// so that gtest prints a case by its name, and pass table_case::name to
// INSTANTIATE_TEST_SUITE_P so that each instantiated test is named after its case.
#pragma once

#include <ostream>
#include <string>

namespace table_case {

template <typename Case>
auto operator<<(std::ostream& os, const Case& c) -> decltype(os << c.name) {
    return os << c.name;
}

struct Name {
    template <typename Info>
    std::string operator()(const Info& info) const {
        return std::string(info.param.name);
    }
};

inline constexpr Name name{};

}  // namespace table_case
