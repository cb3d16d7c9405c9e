// Writes factsheets as the vehicle would publish them, for the schema check in CI:
// usage: vda5050_factsheet_samples SITE_FILE VEHICLE_PARTS_FILE OUT_DIR
// OUT_DIR/factsheet/merged.json is SITE merged with VEHICLE_PARTS, and
// OUT_DIR/factsheet/minimal.json a site file of only the two required sections
// merged with nothing, each with a header. Exit 0 on success, 1 when a file is refused.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <sys/stat.h>

#include "mission_adapters/vda5050/factsheet_config.hpp"

namespace v = mission_adapters::vda5050;
using v::Json;

namespace {

void write(const std::string& path, Json body) {
  body["headerId"] = 0;
  body["timestamp"] = "2026-12-22T08:00:00.00Z";
  body["version"] = "2.0.0";
  body["manufacturer"] = "acme";
  body["serialNumber"] = "ci-1";
  std::ofstream out(path);
  out << body.dump(2) << "\n";
  if (!out) throw std::runtime_error(path + ": cannot be written");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: vda5050_factsheet_samples SITE_FILE VEHICLE_PARTS_FILE OUT_DIR\n";
    return 2;
  }
  try {
    const Json site = v::load_factsheet_file(argv[1]);
    std::ifstream parts_in(argv[2]);
    const Json parts = Json::parse(parts_in);
    const std::string dir = std::string(argv[3]) + "/factsheet";
    ::mkdir(argv[3], 0755);
    ::mkdir(dir.c_str(), 0755);
    write(dir + "/merged.json", v::merge_factsheet(site, parts));
    const Json minimal = {{"typeSpecification", site.at("typeSpecification")},
                          {"physicalParameters", site.at("physicalParameters")}};
    write(dir + "/minimal.json", v::merge_factsheet(minimal, Json::object()));
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
