#pragma once

// The analytics record classes (VVTRecordTable.h lists them with their fields; VVTRecord.h
// describes what each class offers).
//
//   auto page = std::make_shared<VVTPage>("home", 5000);
//   session->pages()->push_back(page);
//   ns::Data bytes = VVTSerialize(*entry);
//
//   VVTMemoryBuffer buffer(replyBytes);
//   VVTBinaryProtocol protocol(buffer);
//   VVTResponse response;
//   response.read(protocol);  // throws VVTProtocolException or VVTTransportException

#include <string>
#include <vector>

#include "analytics/thrift/VVTRecord.h"
#include "analytics/thrift/VVTRecordTable.h"

#define VVT_FORWARD_DECLARE(Class, structName, FIELDS) class Class;
VVT_RECORDS(VVT_FORWARD_DECLARE)
#undef VVT_FORWARD_DECLARE

VVT_RECORDS(VVT_DECLARE_RECORD)

// The record's bytes: written in one walk of the records into room for about as many bytes
// as the last record written took, and handed over where they were written. Throws as
// write() does. Safe to call from any thread.
ns::Data VVTSerialize(const VVTBase& record);

// Lets keyed archives decode the record classes (ns::KeyedUnarchiver::registerClass for
// each); safe to call any number of times from any thread.
void VVTRegisterCodingClasses();
// The class names of every record, for an unarchiver's list of allowed classes.
const std::vector<std::string>& VVTCodingClassNames();
