#pragma once
// VDA 5050 2.0, 2.1 and 3.0 messages to and from JSON, with each version's member
// names and enum spellings (codec/names.hpp).
//
// Readers check what the standard's schemas state (required members, types, enum
// lists, the numeric ranges the schemas give; where a 2.1 schema and the 2.1 text
// differ, the text, see docs/vda5050.md) and throw MessageError naming the first
// offending value. Each reader takes the ProtocolVersion it reads for (default 2.0):
// a message of major version 2 reads under 2.0 and 2.1, one of major 3 under 3.0, and
// another major is refused; the version picks the names and the value rules that
// differ (version_rules.hpp). A member the version does not define is not read: it
// stays an unknown member (`extra`), but for the 2.1 fields under 2.0, read as below. The 2.1 fields
// (edges[].corridor, maps, errors[].errorHint, vehicleConfig) are read into their record fields under both,
// so a vehicle can tell a field its version does not define (fields_outside).
// Members a record does not know go to the record's `extra`. read_order also checks
// the order's graph rules (check_order_rules). Text nested deeper than 64 levels is
// refused.
//
// Round trip: orders, instant actions, connections and factsheets keep every member
// they had. A state keeps its unknown top-level members; unknown members inside its
// nested objects (nodeStates, actionStates, errors, ...) are dropped, as their
// records have no room for them. Integer fields written as 2.0 read as 2 and are
// written back as 2.
//
// Writers give the members of the record; `extra` members come out unchanged unless a
// record field of the same name overrides them. Strings that are not UTF-8 are
// written with U+FFFD in place of the bad bytes. write(message) keeps the record's
// header version; write(message, version) writes that version in the header and
// leaves out the record fields the version does not define (2.0: corridor, maps,
// errorHint, vehicleConfig, batteryHealth as an integer; 2.1: localizationParameters;
// 3.0: startNodeId, endNodeId, rotationAllowed, zoneSetId, the 2.x mapDescriptions).
// An enum value the version lacks (STARTUP for 2.x, AUTOACK for 3.0) throws WriteError.
// A number that is not finite (NaN, infinity) has no JSON form: write refuses it
// with WriteError naming where it is, instead of writing null.
//
// Every function here is stateless: thread-safe and non-blocking.
//
// The codec by message family, each header usable on its own:
//   codec/errors.hpp           MessageError, WriteError
//   codec/reader.hpp           paths, checked values, ObjectReader, parse_text
//   codec/names.hpp            the member names and written members per version
//   codec/elements.hpp         header, actions, nodes, edges, references; Shape
//   codec/order.hpp            check_order_rules, read_order, to_json(Order)
//   codec/instant_actions.hpp  instantActions
//   codec/state.hpp            read_state, to_json(State)
//   codec/state_text.hpp       the state written straight to text
//   codec/connection.hpp       connection
//   codec/factsheet.hpp        factsheet
//   codec/visualization.hpp    the visualization message
//   codec/write.hpp            write(message[, version]), iso8601_utc_now

#include "mission_adapters/vda5050/codec/connection.hpp"
#include "mission_adapters/vda5050/codec/elements.hpp"
#include "mission_adapters/vda5050/codec/errors.hpp"
#include "mission_adapters/vda5050/codec/factsheet.hpp"
#include "mission_adapters/vda5050/codec/instant_actions.hpp"
#include "mission_adapters/vda5050/codec/names.hpp"
#include "mission_adapters/vda5050/codec/order.hpp"
#include "mission_adapters/vda5050/codec/reader.hpp"
#include "mission_adapters/vda5050/codec/state.hpp"
#include "mission_adapters/vda5050/codec/state_text.hpp"
#include "mission_adapters/vda5050/codec/visualization.hpp"
#include "mission_adapters/vda5050/codec/write.hpp"
