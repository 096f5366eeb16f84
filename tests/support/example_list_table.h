// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// What storage-query prints for tools/storage-service/example-storages.list,
// spelled out here on its own: the demo's tests and the bus-policy test
// both run the sample service on that list.
#ifndef QUERY_STORAGE_TEST_EXAMPLE_LIST_TABLE_H
#define QUERY_STORAGE_TEST_EXAMPLE_LIST_TABLE_H

#include <string>

namespace query_storage::test {

inline const std::string kExampleListTable = "service  com.vorn.Storage (on the bus)\n"
                                             "mask     0x00000040 (storage media)\n"
                                             "count    4\n"
                                             "\n"
                                             "index  flag  text\n"
                                             "    1     1  internal\n"
                                             "    2     1  sd0\n"
                                             "    3     0  usb0\n"
                                             "    4     1  nfs0\n";

} // namespace query_storage::test

#endif
