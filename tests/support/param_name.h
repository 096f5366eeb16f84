// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// Names of parameterised cases: every parameter type of the suite carries
// its case's name in a member `name`.
#ifndef QUERY_STORAGE_TEST_PARAM_NAME_H
#define QUERY_STORAGE_TEST_PARAM_NAME_H

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace query_storage::test {

// For INSTANTIATE_TEST_SUITE_P: the case is called after its parameter.
template <typename Param>
std::string param_name(const ::testing::TestParamInfo<Param> &info)
{
    return info.param.name;
}

} // namespace query_storage::test

#endif
