#pragma once
// The factsheet message: its readers and writers.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mission_adapters/vda5050/codec/elements.hpp"
#include "mission_adapters/vda5050/codec/names.hpp"
#include "mission_adapters/vda5050/codec/reader.hpp"
#include "mission_adapters/vda5050/messages.hpp"
#include "mission_adapters/vda5050/version_rules.hpp"

namespace mission_adapters::vda5050 {

namespace detail {

// "a.b[].c" as its segments, each with whether it is an array ("b[]").
std::vector<std::pair<std::string, bool>> path_segments(std::string_view path);

// Moves the member at path `from` to path `to` (the same shape, other names) wherever
// it is in `j`; a moved object merges into one already at `to`.
void move_member(Json& j, const std::vector<std::pair<std::string, bool>>& from,
                 const std::vector<std::pair<std::string, bool>>& to, std::size_t i = 0);

// The sections' members named for `column`: each factsheet row a version defines in
// place of its former (kFieldRules) renames the record's 2.x member (`to_record`: the
// reverse, for reading). A row renames only its last segment, and the rows go deepest
// first, so a child is renamed under its parent's old name before the parent is. The
// top-level sections are named by kMemberRows.
void rename_factsheet_members(Json& j, std::size_t column, bool to_record);

}  // namespace detail

// The factsheet's sections are checked to be objects; their contents are kept as
// given. vehicleConfig (2.1) is checked against its table: versions[] of {key, value}
// strings, network {dnsServers[], ntpServers[] strings, localIpAddress, netmask,
// defaultGateway strings}.
Factsheet factsheet_from_json(const Json& j, ProtocolVersion version = ProtocolVersion::V2_0);

Factsheet read_factsheet(std::string_view text, ProtocolVersion version = ProtocolVersion::V2_0);

namespace detail {

Json factsheet_json(const Factsheet& f, const Shape& shape);

}  // namespace detail

Json to_json(const Factsheet& f);
Json to_json(const Factsheet& f, ProtocolVersion version);

}  // namespace mission_adapters::vda5050
