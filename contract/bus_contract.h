// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The plug-in's contract with the storage service on the system bus: the
// names it watches and calls, and the form of the one reply it reads. The
// plug-in, the sample service, storage-query and the benchmarks take these
// from here; data/com.vorn.Storage.xml describes the same interface for
// people and for the service's introspection.
#ifndef QUERY_STORAGE_BUS_CONTRACT_H
#define QUERY_STORAGE_BUS_CONTRACT_H

#include <cstddef>

namespace query_storage::bus_contract {

constexpr const char kBusName[] = "com.vorn.Storage";
constexpr const char kObjectPath[] = "/com/vorn/Storage";
// The interface has the same name as the service.
constexpr const char *const kInterfaceName = kBusName;
constexpr const char kMethodName[] = "GetAllStoragesInfo";

// One storage: four strings, then eight booleans. A macro, so that the
// list and reply types below are spelled from it as literals.
#define QUERY_STORAGE_ELEMENT_TYPE "(ssssbbbbbbbb)"
constexpr const char kElementType[] = QUERY_STORAGE_ELEMENT_TYPE;
constexpr const char kListType[] = "a" QUERY_STORAGE_ELEMENT_TYPE;
// The reply body: the list as its one argument.
constexpr const char kReplyType[] = "(a" QUERY_STORAGE_ELEMENT_TYPE ")";
#undef QUERY_STORAGE_ELEMENT_TYPE

constexpr std::size_t kStringFields = 4;
constexpr std::size_t kFlagFields = 8;

// The two fields of an element the plug-in reads; the others are not
// interpreted.
constexpr std::size_t kTextField = 0; // the first string: the record's text
constexpr std::size_t kFlagField = 4; // the first boolean: the record's flag

} // namespace query_storage::bus_contract

#endif
